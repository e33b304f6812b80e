// The scan service proper: the listener that owns the file checker and the
// connection class that answers the scan protocol.
//
//   GET /stats (or /)                      files=, products=, lasshes=
//   GET /avscan?filename=P                 is P whitelisted?
//   GET /asscan?filename=P                 whitelisted, detected by a rule, or clean?
//   GET /hostscan?host=H&ip=I              is the hosts-file pair malicious?
//   GET /lasshcalc?type=T&Field=V...       the LASSH code of an autostart item
//   GET /lasshstatus?lassh=C               the LASSH database's status of a code
//
// Replies are "key=value" lines ended by CR LF, status 200; a request whose
// method is neither GET nor POST gets an empty reply. "filename", "host" and
// "ip" are percent-decoded (web/scan_protocol.h); values echoed into a reply
// or a "/log" line write CR and LF as %0D and %0A.
//
// Threads: connection threads run concurrently; every use of the checker
// happens under the scan lock, so scans are answered one after the other.
// A scan that finds the rule files changed (asscan and avscan look) hands
// the reload to the reloader thread, which loads the new rules with no lock
// held while scans go on with the rules in use, and then puts them in use
// under the lock; the "/log" line says when. Each file scan first digests the file, outside the lock
// (so connections hash in parallel) and through a digest cache (so an
// unchanged file is not read again); the whitelist test and the check
// library both use that digest. LASSH lookups and calculations take no lock
// (the LASSH table is filled before Start and cleared after Shutdown).
#ifndef KX_WEB_VNQKFILESCANWEBTHREAD_H_
#define KX_WEB_VNQKFILESCANWEBTHREAD_H_

#include <memory>
#include <mutex>
#include <string>

#include "digests/file_digest_cache.h"
#include "web/brxWebThreads.h"
#include "web/constants.h"

namespace kx::platform {
class FileSystem;
}
namespace kx::rules {
class RuleReloader;
class TVornakFileChecker;
}

namespace kx::web {

class TFileScanHTTPDaemon : public TCustomHTTPDaemonThread {
 public:
  // Takes the loaded checker (its ScannerId set to 2 here) and the file
  // layer the existence test uses (it must outlive the daemon); remembers
  // up to `digest_cache_entries` file digests (0: none). The LASSH table is
  // expected to be loaded already. Call Start() afterwards.
  TFileScanHTTPDaemon(ServerOptions options, std::unique_ptr<rules::TVornakFileChecker> checker,
                      const platform::FileSystem& fs, size_t digest_cache_entries,
                      const platform::Clock& clock = platform::SystemClock());
  // Stops the listener and waits for every connection thread, then frees the
  // checker under the scan lock and empties the LASSH table.
  ~TFileScanHTTPDaemon() override;

  // Runs `f(checker)` under the scan lock (statistics for the start-up
  // summary, tests).
  template <typename F>
  auto WithChecker(F&& f) {
    std::lock_guard<std::mutex> lock(scan_lock_);
    return f(*checker_);
  }

 protected:
  int GetDefaultPort() const override { return kScanServicePort; }
  std::unique_ptr<TCustomHTTPInstanceThread> GetConnectionClass(platform::Socket socket) override;

 private:
  friend class TFileScanHTTPServer;

  const platform::FileSystem& fs_;
  digests::FileDigestCache digest_cache_;  // thread-safe on its own
  // The scan lock: serialises every use of checker_ by request threads.
  std::mutex scan_lock_;
  std::unique_ptr<rules::TVornakFileChecker> checker_;  // guarded by scan_lock_
  // Declared after checker_ and the scan lock: ends before them.
  std::unique_ptr<rules::RuleReloader> reloader_;
};

class TFileScanHTTPServer : public TCustomHTTPInstanceThread {
 public:
  TFileScanHTTPServer(platform::Socket socket, TFileScanHTTPDaemon& owner);

 protected:
  std::string GetIdentity() const override;
  int HandleRequest(const std::string& method, const std::string& uri,
                    const std::string& remote_address) override;

 private:
  std::string Stats();
  std::string FileScan(const std::string& command, const std::string& path);
  std::string HostScan(const std::string& host, const std::string& ip);

  TFileScanHTTPDaemon& daemon_;
};

}  // namespace kx::web

#endif  // KX_WEB_VNQKFILESCANWEBTHREAD_H_
