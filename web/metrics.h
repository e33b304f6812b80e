// The service's counters, as GET /metrics gives them: the Prometheus text
// exposition format 0.0.4, every family with its HELP and TYPE lines and
// the "kxfssvc_" prefix.
//
// The counters are the process's (one service runs in a process): the
// connection threads and the scans add to them with relaxed atomic
// increments, never a lock, and a render reads them the same way, so a
// scrape never waits for a scan, a reload or a connection. Label values are
// from bounded sets only: the service's commands, the HTTP statuses it
// answers with, the verdicts, the reasons of its limits, and the products
// of the rules (at most kMaxProductLabels of them; later ones count under
// kOtherProduct). No file name ever becomes a label.
//
//   metrics::CountRequest("/asscan?filename=x", 200);
//   std::string text = metrics::Render(loaded);  // loaded: the rule counts
#ifndef KX_WEB_METRICS_H_
#define KX_WEB_METRICS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kx::web::metrics {

inline constexpr char kContentType[] = "Content-type: text/plain; version=0.0.4";
// Products beyond this many distinct ones count under kOtherProduct.
inline constexpr size_t kMaxProductLabels = 512;
inline constexpr char kOtherProduct[] = "(other)";

// What a scan answered.
enum class Verdict { kClean, kInfected, kWhitelisted, kUnreadable, kMissing, kError };

// Why a connection was closed without its reply, or before it was whole.
enum class Closed {
  kMaxConnections,   // every place was taken by a connection answering
  kRequestDeadline,  // its request did not arrive whole in time
  kRequestCaps,      // its request was malformed or over a line, header or body cap
  kClient,           // the client closed before its request was whole
  kReplyNotTaken,    // its client took the reply neither whole nor in time: reset
};

// Why a scan was stopped before its end.
enum class Stopped { kTimeLimit, kClientGone };

// What is in progress at once.
enum class Busy { kBatches, kStreams, kScans };

// --- Requests and connections (the HTTP server).

// A request answered: its command (the URI's path, from a fixed list;
// "other" else) and its HTTP status (from a fixed list; "other" else).
void CountRequest(std::string_view uri, int status);
// A connection accepted and served (opened), and its end (closed).
void ConnectionOpened();
void ConnectionEnded();
// A connection closed to make room for a new one (eviction).
void CountEvicted();
void CountClosed(Closed why);
// Why a connection whose request never came whole was closed: caps when
// its parser rejected it, the deadline when `waited` reached it, else the
// client.
Closed ClosedWithoutRequest(bool rejected, std::chrono::steady_clock::duration waited,
                            std::chrono::milliseconds deadline);

// --- Scans.

// One file or stream scan answered `reply` (its reply lines) after
// `took`: the verdict and, for a detection, the product read from it, the
// members it could not scan by reason from its "skipped=" lines.
void CountScanReply(std::string_view reply, std::chrono::steady_clock::duration took);
// A scan that ended in an exception (status 500, or cancelled).
void CountScanError(std::chrono::steady_clock::duration took);
// A scan stopped before its end (its reply still counts by verdict).
void CountStopped(Stopped why);
// A file's clean answer looked up in the digest cache's noted answers: found
// for its version, name and rules (hit, the file not scanned again), or not.
void CountCleanAnswerLookup(bool hit);
// The size of a subject decided (a file, a stream's body).
void CountSubjectSize(uint64_t bytes);
// An archive member decided.
void CountMemberScanned();

// Marks something in progress for its lifetime.
class InProgress {
 public:
  explicit InProgress(Busy what);
  ~InProgress();
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  const Busy what_;
};

// One scan, from its start to its answer: in progress meanwhile, then
// CountScanReply with its time; one that ends without Answered (an
// exception) counts as an error.
class ScanMeter {
 public:
  explicit ScanMeter(Busy what = Busy::kScans);
  ~ScanMeter();
  ScanMeter(const ScanMeter&) = delete;
  ScanMeter& operator=(const ScanMeter&) = delete;
  void Answered(std::string_view reply);

 private:
  const InProgress busy_;
  const std::chrono::steady_clock::time_point start_;
  bool answered_ = false;
};

// --- On-access scanning.

// What became of an access the on-access guard was told of.
enum class OnAccess {
  kAllowed,     // an access that waited, allowed (misses included)
  kDenied,      // an access that waited, denied (a detection in block mode)
  kMiss,        // allowed unscanned past [onaccess] max_wait_ms
  kRemembered,  // allowed at once: the file's version was found clean before
  kExcluded,    // by path or user, not scanned
  kNotScanned,  // a decision that failed (unreadable, cut short)
  kDropped,     // background work over its queue's bound
  kOwn,         // the service's own, allowed unscanned
};
void CountOnAccessEvents(uint64_t count);
void CountOnAccess(OnAccess what);
// A file detected on access (reported, and in block mode denied).
void CountOnAccessDetection();
// How long an access waited for its answer.
void CountOnAccessWait(std::chrono::steady_clock::duration waited);

// --- Reloads and what is loaded.

// A reload put in use (done) or refused, at the wall clock's now.
void CountReload(bool done);

// What the rules in use hold; published when they are put in use, so that
// a render needs no lock of the checker's.
struct Loaded {
  uint64_t rule_lines = 0;
  uint64_t products = 0;
  uint64_t host_rules = 0;
  uint64_t whitelist_os = 0;
  uint64_t whitelist_system = 0;
  uint64_t lassh_records = 0;
};
void PublishLoaded(const Loaded& loaded);
// The last Loaded published; all zero before.
Loaded CurrentLoaded();
// Whether PublishLoaded has been called.
bool RulesPublished();

// The line of a healthy "/health".
inline constexpr char kHealthy[] = "ok";
// Why "/health" answers 503, or empty when the service is healthy: the
// rules are published and hold a rule, the TCP listener serves
// (`listener_serves`) and the service is not stopping (`stopping`).
std::string HealthProblem(bool listener_serves, bool stopping);

// What the digest cache tells, read at render time.
struct CacheFigures {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t bytes_read = 0;
};

// The whole exposition text: every family above, the cache's figures, the
// process's start time and the build's version.
std::string Render(const CacheFigures& cache);

// The value a label may hold in the text format: \, " and a line feed
// escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace kx::web::metrics

#endif  // KX_WEB_METRICS_H_
