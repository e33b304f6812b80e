// The scan service proper: the listener that owns the file checker and the
// connection class that answers the scan protocol.
//
//   GET /stats (or /)                      files=, products=, lasshes=
//   GET /avscan?filename=P                 is P whitelisted?
//   GET /asscan?filename=P                 whitelisted, detected by a rule, or clean?
//   GET /hostscan?host=H&ip=I              is the hosts-file pair malicious?
//   GET /lasshcalc?type=T&Field=V...       the LASSH code of an autostart item
//   GET /lasshstatus?lassh=C               the LASSH database's status of a code
//   POST /asscanstream?filename=N          asscan of the request body's bytes
//   POST /asscan-batch, /avscan-batch      many paths, one record each, as the
//                                          single scans answer (web/batch_scan.h)
//   GET /metrics, /health                  counters (web/metrics.h), one health line
//
// Replies are "key=value" lines ended by CR LF, status 200; a request whose
// method is neither GET nor POST gets an empty reply (a batch's, 405). "filename", "host" and
// "ip" are percent-decoded (web/scan_protocol.h); values echoed into a reply
// or a "/log" line write CR and LF as %0D and %0A.
//
// What a file scan answers is the scanner's (scan/scanner.h): a name
// resolved to one host file, digested once through a digest cache, and
// decided; callers' rights (caller_check, a connection's PeerCaller, told
// when it was accepted); a descriptor passed over the local socket with a
// file scan (SCM_RIGHTS), which the scan is then about, "filename" being
// only its name for the reply and the detection level; an archive's
// members. The reply lines are web/scan_protocol.h's (WriteScanReply). A
// file that exists but cannot be read whole, and a passed descriptor that
// is not a regular file open for reading, get the unreadable reply:
//
//   result=-1, status=unreadable, filename=P, reason=<why>, scantook=S
//
// asscanstream answers as asscan does for a file holding the request body's
// bytes, named N ("filename=" is optional; without it the name is
// kStreamPlaceholderName). The body (Content-Length, or up to the client's
// half-close) goes to the scanner's stream intake as it arrives
// (scan/stream_scan.h). A body over [service] stream_max_bytes (413), one
// that stalls (408), is cut short, has a malformed length or a
// Transfer-Encoding (400) gets the unreadable reply with the reason, and no
// scan.
//
// asscan of an archive that is neither whitelisted nor detected goes on
// with its members; the first detection ends the scan; its reply is the
// infected reply with one "member=" line per nesting level after the
// "filename=" line, outermost first. Whatever could not be scanned adds a
// line
//
//   skipped=m1 > m2 (reason)          skipped=(reason) for the file itself
//
// after those, in the order met, and a "/log" line "Not scanned: P > m1
// (reason)"; the verdict stays what the scanned part gave. avscan never
// opens archives.
//
// Threads: connection threads run concurrently and every scan runs beside
// the others (scan/scanner.h); a batch's pool threads call the scanner and
// the reply writer, never a method of the connection. "/log" says when
// changed rule files were reloaded (with the files whose lines they
// ignore) or why not. Statistics, host scans and LASSH requests never wait
// for a reload. Cancelling (at shutdown) cuts scans under way short: they
// end with an error (status 500), never with a verdict.
#ifndef KX_WEB_VNQKFILESCANWEBTHREAD_H_
#define KX_WEB_VNQKFILESCANWEBTHREAD_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archives/archive_settings.h"
#include "platform/access_check.h"
#include "platform/name_value_list.h"
#include "rules/vnqkFileScan.h"
#include "scan/constants.h"
#include "scan/scanner.h"
#include "web/batch_scan.h"
#include "web/brxWebThreads.h"
#include "web/scan_constants.h"
#include "web/scan_protocol.h"

namespace kx::web {

// How the scan service serves file scans: [service] digest_cache and
// background_reload, and where reload problems are told besides "/log".
struct ScanServiceOptions {
  // File digests remembered (0: none).
  size_t digest_cache_entries = scan::kDefaultDigestCacheEntries;
  // Digests kept across restarts behind the cache (null: none).
  std::shared_ptr<digests::DigestStore> digest_store;
  // What a file's decision rests on besides the rules and whitelists (the
  // settings file and the check library's, as their versions), so that a
  // clean answer noted with a digest in the store holds after a restart
  // while these are the same; empty: clean answers are remembered for this
  // process only.
  std::string decision_inputs;
  // Changed rules load in the background while scans go on with the rules
  // in use (rules::ReloadMode::kInBackground); false: the scan that notices
  // the change reloads and answers from the new rules.
  bool background_reload = false;
  // Receives each line about a reload that was refused (the service's
  // standard error); empty: "/log" only.
  std::function<void(std::string_view)> warn;
  // [archives]: whether asscan opens archives, and within which limits.
  archives::ArchiveSettings archives;
  // Most bytes of one streamed scan ([service] stream_max_bytes).
  int64_t stream_max_bytes = kDefaultStreamMaxBytes;
  // [service] caller_check: answer a caller only about what it could open.
  bool caller_check = true;
  // What the caller check asks; unset: the file system
  // (platform::LinuxAccessCheck). Tests put a fake here.
  std::shared_ptr<const platform::AccessCheck> access_check;
  // The service's own user, which sees everything as root does; unset: the
  // process's effective user.
  std::optional<uint32_t> service_uid;
  // Longest a file or stream scan runs ([service] scan_time_limit); 0: no
  // limit.
  std::chrono::milliseconds scan_time_limit{scan::kDefaultScanTimeLimitSeconds * 1000};
};

// `result`, its counts added to the service's counters (web/metrics.h:
// the subject's size, the remembered-answer look-up, the members, a stop).
// Any thread.
const scan::ScanResult& Counted(const scan::ScanResult& result);

class TFileScanHTTPDaemon : public TCustomHTTPDaemonThread {
 public:
  // Takes the loaded checker (for its scanner, which sets its ScannerId).
  // The LASSH table is expected to be loaded already. Started through
  // StartServer.
  TFileScanHTTPDaemon(ServerOptions options, std::unique_ptr<rules::TVornakFileChecker> checker,
                      ScanServiceOptions scan_options,
                      const platform::Clock& clock = platform::SystemClock());
  // Frees the scanner (the LASSH table is the process's: see the service
  // program's start-up sequence); its ServerPtr has cancelled the scans
  // and ended every connection thread before.
  ~TFileScanHTTPDaemon() override;

  // The checker, for statistics (the start-up summary, tests); every const
  // member may be called from any thread.
  const rules::TVornakFileChecker& Checker() const { return scanner_->Checker(); }

  // Cuts every scan under way short (the digest at its next piece, the
  // check library at its next read) and makes every later one fail: they
  // end with status 500, never with a verdict. Any thread; for shutdown.
  void CancelScans();

  // The asscan decision about the file open as `fd` (on-access scanning):
  // the scanner's (scan::Scanner::DecideOpenFile), the "/log" lines of
  // what was not scanned added. Any thread; throws rules::ScanCancelled
  // once the scans are cancelled, and what the check library throws.
  using OpenFileVerdict = scan::OpenFileVerdict;
  OpenFileVerdict DecideOpenFile(int fd, const std::string& name);
  // Whether DecideOpenFile found this version of the file clean under this
  // name with the rules in use, from memory alone
  // (scan::Scanner::OpenFileKnownClean). Any thread.
  bool OpenFileKnownClean(int fd, const std::string& name);
  // Looks at the rule folder and reloads changed rules, as a file scan
  // does before its decision; for on-access scanning, whose remembered
  // files make no decisions. Any thread; throws what a reload throws.
  void RefreshRules();

  // A page of lines beside the scan protocol: GET /<name> answers what
  // `page` returns (status 200, no scantook line). Any thread.
  void SetPage(const std::string& name, std::function<std::string()> page);
  // The page of that name; empty when there is none.
  std::function<std::string()> Page(const std::string& name) const;

 protected:
  int GetDefaultPort() const override { return kScanServicePort; }
  void CutWorkShort() override { CancelScans(); }
  // Once no connection has run for kIdleBeforeMemoryRelease after some
  // did, hands the heap's free pages back: a load's temporary memory (a
  // batch's paths and records, spread over many threads' arenas) would
  // otherwise stay resident while the service idles.
  void Idle() override;
  std::unique_ptr<TCustomHTTPInstanceThread> GetConnectionClass(platform::Socket socket) override;

 private:
  friend class TFileScanHTTPServer;
  friend class ClamdConnection;  // web/clamd_listener.h

  void ReportReload(const std::string* refusal, const std::string& notes);
  void ReportWhitelistReload(const rules::TVornakFileChecker::WhitelistReload& reload);
  // Publishes what the rules in use hold for /metrics and /health
  // (web/metrics_handler.cpp).
  void PublishLoaded();

  std::function<void(std::string_view)> warn_;
  // Connection objects alive, and when the last of them ended (steady
  // clock, nanoseconds; 0: memory released since).
  std::atomic<int> open_connections_{0};
  std::atomic<int64_t> last_connection_end_{0};
  const int64_t stream_max_bytes_;
  // Thread-safe; every scan goes through it.
  std::unique_ptr<scan::Scanner> scanner_;
  mutable std::mutex pages_mutex_;
  std::map<std::string, std::function<std::string()>> pages_;  // guarded by pages_mutex_
};

class TFileScanHTTPServer : public TCustomHTTPInstanceThread {
 public:
  TFileScanHTTPServer(platform::Socket socket, TFileScanHTTPDaemon& owner);
  ~TFileScanHTTPServer() override;
  TFileScanHTTPServer(const TFileScanHTTPServer&) = delete;
  TFileScanHTTPServer& operator=(const TFileScanHTTPServer&) = delete;

 protected:
  std::string GetIdentity() const override;
  int HandleRequest(const std::string& method, const std::string& uri,
                    const std::string& remote_address) override;
  // Streams the body of asscanstream and of batch requests; buffers every
  // other one.
  BodyMode ChooseBodyMode(const std::string& method, const std::string& uri,
                          int64_t content_length) override;

 private:
  std::string Stats();
  // "/metrics", "/health" (web/metrics_handler.cpp): answered from counters
  // alone, never waiting for a scan, a reload or a lock.
  int Observe(const std::string& command);
  // The reply lines of `reply`, its "/log" lines posted.
  std::string Posted(const ScanReply& reply);
  // The reply lines of `request`'s scan, counted and its "/log" lines
  // posted (those of the parts met before an error too).
  std::string Answered(scan::ScanRequest request);
  // The reply lines of a single avscan or asscan of `path`.
  std::string FileScan(scan::Command command, const std::string& path);
  // The body's bytes under `name`, scanned as asscan scans a file; sets
  // `status` when the body could not be taken whole.
  std::string StreamScan(const std::string& name, int& status);
  std::string HostScan(const std::string& host, const std::string& ip);
  // "/asscan-batch", "/avscan-batch" (web/batch_scan.h, in
  // web/batch_scan_handler.cpp): the request's paths, each answered as the
  // single scan of the command answers it; the HTTP status (a method but
  // POST, or "jobs" out of range, is refused whole).
  int BatchScan(const std::string& method, const std::string& command,
                const platform::NameValueList& params);

  // clamd's protocol on the same daemon, answered with these scans.
  friend class ClamdConnection;  // web/clamd_listener.h

  TFileScanHTTPDaemon& daemon_;
};

}  // namespace kx::web

#endif  // KX_WEB_VNQKFILESCANWEBTHREAD_H_
