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
// A file scan resolves the name to one host file (as given when it exists
// as given, else with its path variables replaced), digests that file once
// through a digest cache (so an unchanged file is not read again) and asks
// the checker's decision about it. A file that exists but cannot be read
// whole (a pipe, a device, a socket, no permission, a read error, a size
// that changed during the read) gets the unreadable reply:
//
//   result=-1, status=unreadable, filename=P, reason=<why>, scantook=S
//
// with no whitelist lookup and no rule consulted.
//
// asscanstream answers as asscan does for a file holding the request body's
// bytes, named N ("filename=" is optional; without it the name is
// kStreamPlaceholderName). The body (Content-Length, or up to the client's
// half-close) goes into an anonymous in-memory file as it arrives, hashed on
// the way, and is then decided on the same path as a file (whitelist, rules
// by size and content, archives). A body over [service] stream_max_bytes
// (413), one that stalls (408), is cut short, has a malformed length or a
// Transfer-Encoding (400) gets the unreadable reply with the reason, and no
// scan.
//
// Callers' rights (caller_check): when the caller, as its connection told
// when it was accepted (PeerCaller), is neither root nor the service's own
// user, a file scan answers about a path only when that user could open the
// file for reading (platform::AccessCheck, whose walk is the first look at
// the name: nothing is looked up for the service before it); otherwise, and
// for a caller that cannot be told (a peer on another machine, one that had
// closed its end), the answer is the one for a name that exists nowhere,
// byte for byte, with no digest, whitelist or rule consulted. The checked
// object is what gets digested, opened as an archive and handed to the
// check library: its bytes with their facts, the name parameters testing
// the host path, or where the library cannot take them, the object's
// descriptor path. The scan's answer stands only when the name still leads
// the caller to the checked object afterwards.
//
// Over the local socket a client may pass an open descriptor with a file
// scan (SCM_RIGHTS); the scan is then about that file, "filename" being
// only its name for the reply and the detection level. A descriptor that is
// not a regular file open for reading gets the unreadable reply.
//
// asscan of a file that is neither whitelisted nor detected, and is an
// archive (archives::ArchiveWalker), goes on with its members, in archive
// order, each decided as a file of its own: its MD5 in the whitelists (a
// whitelisted member is not opened further), then the rules by its size,
// the library reading its bytes from an anonymous file, the level tested on
// its own name. The first detection ends the scan; its reply is the
// infected reply with one "member=" line per nesting level after the
// "filename=" line, outermost first. Whatever could not be scanned (a
// limit, an encrypted member, a damaged archive) adds a line
//
//   skipped=m1 > m2 (reason)          skipped=(reason) for the file itself
//
// after those, in the order met, and a "/log" line "Not scanned: P > m1
// (reason)"; the verdict stays what the scanned part gave. avscan never
// opens archives. At most [archives] max_walks walks run at once.
//
// Threads: connection threads run concurrently and every scan runs beside
// the others: the rules in use are an immutable snapshot that a scan takes
// under a short lock and then uses with no lock held, and every file read
// (the digest, the check library's) happens outside any lock. Changed rule
// files are noticed by file scans once the service has run a minute; the
// reload mode says whether the scan that notices reloads and answers from
// the new rules (scans starting meanwhile wait for them) or the new rules
// load in the background (rules::RuleReloader). "/log" says when they were
// reloaded (with the files whose lines they ignore) or why not. Statistics, host scans and LASSH
// requests never wait for a reload. Cancelling (at shutdown) cuts scans under way short: they end
// with an error (status 500), never with a verdict.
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
#include "archives/archive_walker.h"
#include "archives/walk_slots.h"
#include "digests/file_digest_cache.h"
#include "platform/name_value_list.h"
#include "rules/vnqkFileScan.h"
#include "web/batch_scan.h"
#include "web/brxWebThreads.h"
#include "web/scan_constants.h"
#include "web/scan_watch.h"

namespace kx::web {

// How the scan service serves file scans: [service] digest_cache and
// background_reload, and where reload problems are told besides "/log".
struct ScanServiceOptions {
  // File digests remembered (0: none).
  size_t digest_cache_entries = kDefaultDigestCacheEntries;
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
  std::chrono::milliseconds scan_time_limit{kDefaultScanTimeLimitSeconds * 1000};
};

class TFileScanHTTPDaemon : public TCustomHTTPDaemonThread {
 public:
  // Takes the loaded checker (its ScannerId set to 2 here). The LASSH table
  // is expected to be loaded already. Started through StartServer.
  TFileScanHTTPDaemon(ServerOptions options, std::unique_ptr<rules::TVornakFileChecker> checker,
                      ScanServiceOptions scan_options,
                      const platform::Clock& clock = platform::SystemClock());
  // Frees the checker and empties the LASSH table; its ServerPtr has
  // cancelled the scans and ended every connection thread before.
  ~TFileScanHTTPDaemon() override;

  // The checker, for statistics (the start-up summary, tests); every const
  // member may be called from any thread.
  const rules::TVornakFileChecker& Checker() const { return *checker_; }

  // Cuts every scan under way short (the digest at its next piece, the
  // check library at its next read) and makes every later one fail: they
  // end with status 500, never with a verdict. Any thread; for shutdown.
  void CancelScans();

  // The asscan decision about the file open as `fd` (on-access scanning,
  // in web/open_file_decision.cpp), named `name` (its path now: the
  // detection level and the check library's name parameters test it): the
  // whitelists and the rules, as a file scan decides, the bytes read
  // through the descriptor and never by the name. A clean decision that
  // rests on the file alone is remembered with the file's version, so that
  // the same version is answered again by one look-up. An archive's
  // members are decided too, as asscan decides them (the "/log" lines of
  // what was not scanned included). Any thread; throws ScanCancelled once
  // the scans are cancelled, and what the check library throws.
  struct OpenFileVerdict {
    rules::ScanVerdict verdict;
    // A detection inside the file: the members' names, outermost first.
    std::vector<std::string> members;
  };
  OpenFileVerdict DecideOpenFile(int fd, const std::string& name);
  // Whether DecideOpenFile found this version of the file clean under this
  // name with the rules in use, from memory alone: it reads no file, opens
  // nothing and waits for no reload, so a thread that must never wait for
  // a file may call it. Any thread.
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
  // What a clean answer about `subject` by `rules` is remembered by in the
  // digest cache's note (the scan protocol's and the open files' alike).
  digests::Md5Digest CleanNote(const rules::TVornakFileChecker::RuleSet& rules,
                               const rules::ScanSubject& subject) const;
  // Publishes what the rules in use hold for /metrics and /health
  // (web/metrics_handler.cpp).
  void PublishLoaded();
  // The members of the file at `native_path` (opened as `open_path`, which
  // may be the /proc link of the object checked for the caller, or read
  // from `bytes`, its whole content, when held; the name decides by
  // extension) when it is an archive, each
  // decided against `rules`: the rule and the chain of the first detection,
  // if any; the not-scanned and mismatch lines go into `skipped`, the log
  // lines added to "/log" (naming the file as `logged`). Any thread.
  struct MemberDetection {
    std::vector<std::string> chain;
    rules::TFileScanItem rule;
  };
  // `file_alone` is cleared when a member's verdict rests on more than the
  // member.
  std::optional<MemberDetection> ScanMembers(const rules::TVornakFileChecker::RuleSet& rules,
                                             const std::string& native_path,
                                             const std::string& open_path,
                                             const std::string& logged, std::string& skipped,
                                             bool& file_alone,
                                             std::optional<std::string_view> bytes);

  std::function<void(std::string_view)> warn_;
  // Connection objects alive, and when the last of them ended (steady
  // clock, nanoseconds; 0: memory released since).
  std::atomic<int> open_connections_{0};
  std::atomic<int64_t> last_connection_end_{0};
  digests::FileDigestCache digest_cache_;  // thread-safe on its own
  const std::string decision_inputs_;
  digests::KeepBudget keep_budget_{kKeptBudgetBytes, kKeptLargeBytes};  // thread-safe on its own
  const bool archives_enabled_;
  const int64_t stream_max_bytes_;
  const archives::ArchiveWalker walker_;  // immutable: any thread
  archives::WalkSlots walk_slots_;        // thread-safe on its own
  // Thread-safe; the scans take their rules from it.
  std::unique_ptr<rules::TVornakFileChecker> checker_;
  // Declared after checker_: ends before it (finishing a load under way).
  std::unique_ptr<rules::RuleReloader> reloader_;
  const bool caller_check_;
  const std::shared_ptr<const platform::AccessCheck> access_check_;  // thread-safe
  const uint32_t service_uid_;
  // The scans under way, stopped at their time limit or when their client
  // goes; thread-safe on its own.
  ScanWatches watches_;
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
  // `in_batch`: one path of a batch, which takes no passed descriptor (one
  // belongs to a single request) and may run beside the batch's others.
  std::string FileScan(const std::string& command, const std::string& path, bool in_batch = false);
  // The body's bytes under `name`, scanned as asscan scans a file; sets
  // `status` when the body could not be taken whole.
  std::string StreamScan(const std::string& name, int& status);
  // The decision and reply lines shared by file and stream scans, for a
  // subject whose bytes are at hand. An archive's members are read from
  // `open_path`, `archive_name` deciding by extension; `still_the_file` is
  // asked after the decision: false makes the answer the one for a name that
  // names nothing. With `digest` (a file's, from the digest cache), a clean
  // answer is remembered with the file's version when it rests on the file
  // alone, and given again for that version, name and rule set without a
  // decision. An empty `open_path`: the subject is known to be no archive.
  // `rules`: the rules taken for this scan already (else taken here). The
  // archive walk reads the subject's content from memory when it is held.
  // `echoed`: the name as the `filename=` line gives it; `logged`: as the
  // "/log" lines give it (EscapeLineValue).
  std::string AnswerSubject(
      const std::string& command, const rules::ScanSubject& subject, const std::string& echoed,
      const std::string& logged, const std::string& archive_name, const std::string& open_path,
      const std::function<bool()>& still_the_file, const digests::FileMd5* digest = nullptr,
      std::shared_ptr<const rules::TVornakFileChecker::RuleSet> rules = nullptr);
  // The file the scan is about when the caller may see it: the host file
  // `path` names (with `checked` holding the object the caller's rights
  // were checked on, when they were), or the descriptor the client passed
  // (held in `passed`; none taken with `in_batch`). Nullopt: answer as for
  // a name that names nothing.
  std::optional<rules::ResolvedFile> FileForCaller(const std::string& path,
                                                   std::optional<platform::FileHandle>& checked,
                                                   platform::FileHandle& passed,
                                                   bool in_batch = false);
  // Whether the caller's name still leads it to the object in `checked`.
  bool StillTheCheckedFile(const std::string& native_path, const platform::FileHandle& checked);
  std::string HostScan(const std::string& host, const std::string& ip);
  // `scan`'s reply lines, the scan watched (web/scan_watch.h): one stopped
  // at its time limit answers result=-1, status=timeout, filename=`name`
  // and the reason, with a "/log" line. `end_of_stream_is_gone`: a client
  // that closes its sending side has gone (not for bodies that end so).
  std::string Watched(const std::string& name, bool end_of_stream_is_gone,
                      const std::function<std::string()>& scan);
  // "/asscan-batch", "/avscan-batch" (web/batch_scan.h, in
  // web/batch_scan_handler.cpp): the request's paths, each answered as the
  // single scan of the command answers it; the HTTP status (a method but
  // POST, or "jobs" out of range, is refused whole).
  int BatchScan(const std::string& method, const std::string& command,
                const platform::NameValueList& params);
  // The reply lines of one batch entry: the single scan's, with its
  // scantook; a scan that fails answers its own error lines. Called on the
  // batch's threads at once. Throws ScanCancelled.
  std::string BatchEntryReply(const std::string& command, const BatchEntry& entry);

  // clamd's protocol on the same daemon, answered with these scans.
  friend class ClamdConnection;  // web/clamd_listener.h

  TFileScanHTTPDaemon& daemon_;
};

}  // namespace kx::web

#endif  // KX_WEB_VNQKFILESCANWEBTHREAD_H_
