/*
 * Counts the service's work in process-wide atomics and renders them as Prometheus text. The Count
 * functions turn a URI, a status, an enum value or a finished reply into an array index and add to
 * one shared Registry, reached through The(), without taking a lock. Render reads that Registry
 * while other threads go on counting, so one page is no exact snapshot and related figures may
 * differ slightly. Label values coming from outside are mapped onto fixed tables or a bounded
 * product table, which limits how many series a client or rule set can create. PublishLoaded
 * supplies the rule figures, and HealthProblem relies on it having run.
 */
#include "web/metrics.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archives/constants.h"
#include "build_info.h"

namespace kx::web::metrics {
namespace {

using Counter = std::atomic<uint64_t>;

// Relaxed order is enough because a counter guards no other data: additions are not lost, but
// nothing may be concluded from the order in which two counters change.
void Add(Counter& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
uint64_t Read(const Counter& counter) { return counter.load(std::memory_order_relaxed); }

// Wall-clock time, for timestamps that are printed as Unix time. It may jump when the system clock
// is set, so durations are measured with steady_clock instead.
int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Taken as the program starts (static initialisation), before main.
const int64_t kProcessStartMs = NowMilliseconds();

// The label sets. The last entry of each is what every other value counts
// under.
constexpr std::array<std::string_view, 14> kCommands = {
    "stats",       "avscan",       "asscan",       "hostscan",     "lasshcalc",
    "lasshstatus", "asscanstream", "asscan-batch", "avscan-batch", "integrity-local",
    "log",         "metrics",      "health",       "other"};
// The 0 is a value of its own, printed as "0". The -1 is the catch-all in last place, which
// StatusLabel prints as "other".
constexpr std::array<int, 9> kStatuses = {200, 400, 404, 408, 413, 500, 503, 0, -1};
// Indexed by a Verdict cast to size_t, so the order must be that of the enum; a changed order
// would silently move counts to the wrong label.
constexpr std::array<std::string_view, 6> kVerdicts = {"clean",      "infected", "whitelisted",
                                                       "unreadable", "missing",  "error"};
// Indexed by Stopped, in the enum's order.
constexpr std::array<std::string_view, 2> kStoppedReasons = {"time_limit", "client_gone"};
// Indexed by Closed, in the enum's order.
constexpr std::array<std::string_view, 5> kClosedReasons = {
    "max_connections", "request_deadline", "request_caps", "client", "reply_not_taken"};
// The reasons of a "skipped=" line, by the text it ends with in brackets.
struct Reason {
  std::string_view label;
  std::string_view text;
};
// CountSkipped takes the first entry whose text starts the bracketed reason, so a text that is a
// prefix of another must stand after it. Every string starts with the empty text of "other"; the
// search therefore stops before the last entry and uses it only when nothing else matched.
constexpr std::array<Reason, 10> kSkipReasons = {{
    {"depth_limit", archives::kReasonDepth},
    {"member_limit", archives::kReasonFiles},
    {"file_size_limit", archives::kReasonFileSize},
    {"scan_size_limit", archives::kReasonScanSize},
    {"compression_ratio", archives::kReasonRatio},
    {"encrypted", archives::kReasonEncrypted},
    {"damaged", archives::kReasonDamaged},
    {"busy", archives::kReasonBusy},
    {"unreadable", archives::kReasonUnreadable},
    {"other", ""},
}};

// OnAccess, in its order.
constexpr std::array<std::string_view, 8> kOnAccessOutcomes = {
    "allowed", "denied", "miss", "remembered", "excluded", "not_scanned", "dropped", "own"};

// Upper bounds of the histograms' buckets (+Inf is added).
constexpr std::array<double, 12> kDurationBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                    0.05,   0.1,   0.25,   1,     5,    30};
constexpr std::array<double, 10> kSizeBounds = {1024,    16384,    65536,    262144,    1048576,
                                                4194304, 16777216, 67108864, 268435456, 1073741824};

// A histogram with N bounded buckets and one for everything above. It holds a reference to its
// bounds, so these must outlive it, as the constexpr arrays above do. The members are initialised
// by position in Registry, so their order matters there.
template <size_t N>
struct Histogram {
  const std::array<double, N>& bounds;
  std::array<Counter, N + 1> buckets{};  // each alone; the last is +Inf
  Counter count{0};
  // Whole units keep the sum an integer that fetch_add can handle. With scale 1e6 a value of 0.25
  // seconds adds 250000, and RenderHistogram divides by the scale again.
  Counter sum{0};  // in 1/scale units
  const double scale;

  // Finds the first bucket whose bound is not below the value, so bounds are inclusive, as the
  // "le" label demands. With the duration bounds 0.25 stops at index 8, whose bound is 0.25, and
  // 31 passes all twelve and lands in the +Inf bucket at index 12. This needs ascending bounds.
  void Observe(double value) {
    size_t i = 0;
    while (i < N && value > bounds[i]) ++i;
    Add(buckets[i]);
    Add(count);
    // The cast drops whatever is smaller than one unit. The three additions are separate, so a
    // concurrent Render may see only some of them.
    Add(sum, static_cast<uint64_t>(value * scale));
  }
};

// Products by name, without a lock: a slot's name is set once, by
// compare-and-swap, and never changes; a full table counts under
// kOtherProduct.
class ProductCounts {
 public:
  // The table owns the names whose pointers Count released into it. Deleting the null pointer of
  // an unused slot does nothing.
  ~ProductCounts() {
    for (Slot& slot : slots_) delete slot.name.load();
  }
  // Open addressing with linear probing: start at the hash and walk on, wrapping round, until the
  // product or an empty slot turns up. Slots are never emptied, so an empty one proves that the
  // product is not stored further along. Threads adding the same product follow the same path and
  // meet in the same slot, so it cannot get two.
  void Count(std::string_view product) {
    const size_t start = std::hash<std::string_view>()(product) % kMaxProductLabels;
    for (size_t probe = 0; probe < kMaxProductLabels; ++probe) {
      Slot& slot = slots_[(start + probe) % kMaxProductLabels];
      // Acquire pairs with the release in the exchange below, so the text behind a pointer seen
      // here is fully built.
      std::string* name = slot.name.load(std::memory_order_acquire);
      if (name == nullptr) {
        auto fresh = std::make_unique<std::string>(product);
        // The strong form is needed: a weak exchange may fail with the slot still empty, leaving
        // `name` null for the comparison below. On a real failure `name` receives the winner's
        // pointer and `fresh` frees the unused string.
        if (slot.name.compare_exchange_strong(name, fresh.get(), std::memory_order_acq_rel)) {
          // The slot owns the string from here on; without the release it would be freed on return
          // while other threads read it.
          fresh.release();
          Add(slot.count);
          return;
        }
        // Another thread took the slot first: `name` is its product now.
      }
      if (*name == product) {
        Add(slot.count);
        return;
      }
    }
    // All slots hold other products. The names already stored keep their own counts; only
    // newcomers are lumped together here.
    Add(other_);
  }
  // Visits the slots in table order, which follows the hashes and not the names. A slot just
  // claimed may still show 0, since its name is set before its count is raised.
  template <class Visit>
  void ForEach(const Visit& visit) const {
    for (const Slot& slot : slots_) {
      const std::string* name = slot.name.load(std::memory_order_acquire);
      if (name != nullptr) visit(*name, Read(slot.count));
    }
    if (Read(other_) > 0) visit(std::string_view(kOtherProduct), Read(other_));
  }

 private:
  struct Slot {
    std::atomic<std::string*> name{nullptr};
    Counter count{0};
  };
  std::array<Slot, kMaxProductLabels> slots_{};
  Counter other_{0};
};

struct Registry {
  // Indexed by command first, then by status, through CommandIndex and StatusIndex.
  std::array<std::array<Counter, kStatuses.size()>, kCommands.size()> requests{};
  Counter connections_accepted{0};
  std::atomic<int64_t> connections_open{0};
  Counter connections_evicted{0};
  std::array<Counter, kClosedReasons.size()> connections_closed{};
  std::array<Counter, kVerdicts.size()> scans{};
  std::array<Counter, kStoppedReasons.size()> scans_stopped{};
  ProductCounts detections;
  Counter clean_answer_hits{0};
  Counter clean_answer_misses{0};
  Counter members_scanned{0};
  std::array<Counter, kSkipReasons.size()> members_skipped{};
  Histogram<kDurationBounds.size()> duration{kDurationBounds, {}, {0}, {0}, 1e6};
  Histogram<kSizeBounds.size()> size{kSizeBounds, {}, {0}, {0}, 1};
  // One entry per Busy value, in the order of busy_labels in Render. Signed, as are the open
  // connections, because these figures go down as well as up.
  std::array<std::atomic<int64_t>, 3> busy{};
  Counter reloads_done{0};
  Counter reloads_refused{0};
  // Milliseconds since the Unix epoch; 0 means that no such reload has happened yet.
  std::atomic<int64_t> last_done_ms{0};
  std::atomic<int64_t> last_refused_ms{0};
  // The six figures of Loaded, in an order that PublishLoaded and CurrentLoaded must share.
  std::array<Counter, 6> loaded{};
  std::atomic<bool> published{false};
  Counter onaccess_events{0};
  std::array<Counter, kOnAccessOutcomes.size()> onaccess{};
  Counter onaccess_detections{0};
  Histogram<kDurationBounds.size()> onaccess_wait{kDurationBounds, {}, {0}, {0}, 1e6};
};

// Built on the first call, which the language makes safe between threads, so counting does not
// depend on the order of static initialisation.
Registry& The() {
  static Registry registry;
  return registry;
}

// Cuts the query, drops the first character and looks for an exact match: "/avscan?x=1" gives
// "avscan" and index 1, while "/avscan/" counts as "other". An empty URI counts as stats too,
// which relies on "stats" staying first in kCommands.
size_t CommandIndex(std::string_view uri) {
  std::string_view path = uri.substr(0, uri.find('?'));
  if (!path.empty()) path.remove_prefix(1);
  if (path.empty()) return 0;  // "/", answered as stats
  for (size_t i = 0; i + 1 < kCommands.size(); ++i) {
    if (kCommands[i] == path) return i;
  }
  return kCommands.size() - 1;
}

size_t StatusIndex(int status) {
  for (size_t i = 0; i + 1 < kStatuses.size(); ++i) {
    if (kStatuses[i] == status) return i;
  }
  return kStatuses.size() - 1;
}

// The returned view may point into `buffer`, so it holds only until the buffer changes. Render can
// reuse one buffer because Label copies the text at once.
std::string_view StatusLabel(size_t i, std::string& buffer) {
  if (kStatuses[i] == -1) return "other";
  buffer = std::to_string(kStatuses[i]);
  return buffer;
}

// The value of the first line "key=..." of `reply`; nullopt when none.
std::optional<std::string_view> LineValue(std::string_view reply, std::string_view key) {
  size_t at = 0;
  while (at < reply.size()) {
    size_t end = reply.find("\r\n", at);
    // A last line without a line end is still examined; `at` then moves past the end and the loop
    // stops.
    if (end == std::string_view::npos) end = reply.size();
    const std::string_view line = reply.substr(at, end - at);
    // Asking for '=' right after the key keeps "status" from matching a longer key that begins
    // with it. The size check comes first so that the index stays inside the line. An empty value
    // yields an empty view, not nullopt.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
    at = end + 2;
  }
  return std::nullopt;
}

void CountSkipped(std::string_view reply) {
  constexpr std::string_view kKey = "skipped=";
  size_t at = 0;
  while (at < reply.size()) {
    size_t end = reply.find("\r\n", at);
    if (end == std::string_view::npos) end = reply.size();
    const std::string_view line = reply.substr(at, end - at);
    if (line.starts_with(kKey)) {
      // The reason is the bracketed end: "m1 > m2 (reason)" or "(reason)".
      // Names and reasons may hold brackets of their own: the reason is
      // taken at the rightmost opening bracket that starts a known one.
      size_t i = kSkipReasons.size() - 1;
      // Walks the opening brackets from right to left and stops at the key, so only the value is
      // searched. Searching again from open - 1 steps past the bracket just tried.
      for (size_t open = line.rfind('('); open != std::string_view::npos && open >= kKey.size();
           open = open == 0 ? std::string_view::npos : line.rfind('(', open - 1)) {
        // Still includes the closing bracket and whatever follows it, which is why the known texts
        // are compared as prefixes and not for equality.
        const std::string_view why = line.substr(open + 1);
        size_t j = 0;
        while (j + 1 < kSkipReasons.size() && !why.starts_with(kSkipReasons[j].text)) ++j;
        if (j + 1 < kSkipReasons.size()) {
          i = j;
          break;
        }
      }
      // One count for each skipped line; `i` still points at "other" when no bracket led to a
      // known reason.
      Add(The().members_skipped[i]);
    }
    at = end + 2;
  }
}

double Seconds(std::chrono::steady_clock::duration took) {
  return std::chrono::duration<double>(took).count();
}

// --- The text.

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Prints milliseconds as seconds using integers only, since Number's six digits would ruin a Unix
// time. The padding keeps leading zeros: 1700000000005 becomes "1700000000.005", and 0 becomes
// "0.000".
std::string Milliseconds(int64_t ms) {
  char text[64];
  std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

// The text format wants these two lines once per metric and ahead of its samples, so call this
// before the first Sample of a name and keep that name's samples together.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP kxfssvc_").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE kxfssvc_").append(name).append(" ").append(type).append("\n");
}

// `labels` must be ready-made text, with values already escaped by Label; it is written between
// the braces as it is. Without labels the braces are left out.
void Sample(std::string& out, std::string_view name, std::string_view labels,
            std::string_view value) {
  out.append("kxfssvc_").append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

// Unsigned only: a negative gauge would print as a huge number here, so Render passes signed
// values through std::to_string to the overload above.
void Sample(std::string& out, std::string_view name, std::string_view labels, uint64_t value) {
  Sample(out, name, labels, std::to_string(value));
}

std::string Label(std::string_view key, std::string_view value) {
  return std::string(key) + "=\"" + EscapeLabelValue(value) + "\"";
}

template <size_t N>
void RenderHistogram(std::string& out, std::string_view name, const Histogram<N>& histogram) {
  // The buckets are stored singly but the format wants each to include the smaller ones: stored
  // counts of 2, 0 and 1 are printed as 2, 2 and 3.
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= N; ++i) {
    cumulative += Read(histogram.buckets[i]);
    Sample(out, std::string(name) + "_bucket",
           Label("le", i < N ? Number(histogram.bounds[i]) : "+Inf"), cumulative);
  }
  Sample(out, std::string(name) + "_sum", "",
         Number(static_cast<double>(Read(histogram.sum)) / histogram.scale));
  Sample(out, std::string(name) + "_count", "", Read(histogram.count));
}

}  // namespace

// Escapes the three characters that would end or break a quoted label value; other bytes pass
// through unchanged. Product names reach the page through here, so a quote in one cannot end its
// label early.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void CountRequest(std::string_view uri, int status) {
  Add(The().requests[CommandIndex(uri)][StatusIndex(status)]);
}

// Must be matched by exactly one ConnectionEnded, or connections_open drifts for the rest of the
// process.
void ConnectionOpened() {
  Add(The().connections_accepted);
  The().connections_open.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionEnded() { The().connections_open.fetch_sub(1, std::memory_order_relaxed); }

void CountEvicted() { Add(The().connections_evicted); }

void CountClosed(Closed why) { Add(The().connections_closed[static_cast<size_t>(why)]); }

// A rejected request wins over the time waited. Otherwise reaching the deadline exactly counts as
// the deadline: with 5000 ms, a wait of 5 s gives kRequestDeadline and 4.999 s gives kClient.
Closed ClosedWithoutRequest(bool rejected, std::chrono::steady_clock::duration waited,
                            std::chrono::milliseconds deadline) {
  if (rejected) return Closed::kRequestCaps;
  return waited >= deadline ? Closed::kRequestDeadline : Closed::kClient;
}

// Derives the verdict from the reply text itself. A status line decides alone, and an unknown
// status counts as an error; without one, "result=-1" means missing and anything else stays clean.
// Time and skipped lines are counted whatever the verdict.
void CountScanReply(std::string_view reply, std::chrono::steady_clock::duration took) {
  Registry& registry = The();
  Verdict verdict = Verdict::kClean;  // avscan's "not listed" has no status line
  const std::optional<std::string_view> status = LineValue(reply, "status");
  if (status) {
    if (*status == "infected") {
      verdict = Verdict::kInfected;
      // An infected reply without a product line is counted under the empty name, so the detection
      // is not lost.
      registry.detections.Count(LineValue(reply, "product").value_or(""));
    } else if (*status == "whitelisted") {
      verdict = Verdict::kWhitelisted;
    } else if (*status == "unreadable") {
      verdict = Verdict::kUnreadable;
    } else if (*status != "clean") {
      verdict = Verdict::kError;
    }
  } else if (LineValue(reply, "result") == "-1") {
    verdict = Verdict::kMissing;
  }
  Add(registry.scans[static_cast<size_t>(verdict)]);
  registry.duration.Observe(Seconds(took));
  CountSkipped(reply);
}

// For a scan that ended without a reply: there is no text to search for skipped lines, but its
// time still enters the histogram.
void CountScanError(std::chrono::steady_clock::duration took) {
  Add(The().scans[static_cast<size_t>(Verdict::kError)]);
  The().duration.Observe(Seconds(took));
}

void CountStopped(Stopped why) { Add(The().scans_stopped[static_cast<size_t>(why)]); }

void CountCleanAnswerLookup(bool hit) {
  Add(hit ? The().clean_answer_hits : The().clean_answer_misses);
}

void CountSubjectSize(uint64_t bytes) { The().size.Observe(static_cast<double>(bytes)); }

void CountMemberScanned() { Add(The().members_scanned); }

void CountOnAccessEvents(uint64_t count) { Add(The().onaccess_events, count); }

void CountOnAccess(OnAccess what) { Add(The().onaccess[static_cast<size_t>(what)]); }

void CountOnAccessDetection() { Add(The().onaccess_detections); }

void CountOnAccessWait(std::chrono::steady_clock::duration waited) {
  The().onaccess_wait.Observe(std::chrono::duration<double>(waited).count());
}

// Raises the gauge for the object's lifetime. `what_` is kept so that the destructor lowers the
// same entry, also when an exception unwinds the scope.
InProgress::InProgress(Busy what) : what_(what) {
  The().busy[static_cast<size_t>(what_)].fetch_add(1, std::memory_order_relaxed);
}

InProgress::~InProgress() {
  The().busy[static_cast<size_t>(what_)].fetch_sub(1, std::memory_order_relaxed);
}

ScanMeter::ScanMeter(Busy what) : busy_(what), start_(std::chrono::steady_clock::now()) {}

// A scan left without Answered, for instance by an exception, is counted here as an error, so no
// metered scan goes uncounted.
ScanMeter::~ScanMeter() {
  if (!answered_) CountScanError(std::chrono::steady_clock::now() - start_);
}

void ScanMeter::Answered(std::string_view reply) {
  // Set before counting, so that an exception from CountScanReply does not make the destructor add
  // an error for the same scan. Call this once per meter; a second call would count a second scan.
  answered_ = true;
  CountScanReply(reply, std::chrono::steady_clock::now() - start_);
}

// Done and refused reloads keep separate times, so a refused one does not hide when the rules in
// use were loaded.
void CountReload(bool done) {
  Registry& registry = The();
  Add(done ? registry.reloads_done : registry.reloads_refused);
  (done ? registry.last_done_ms : registry.last_refused_ms)
      .store(NowMilliseconds(), std::memory_order_relaxed);
}

void PublishLoaded(const Loaded& loaded) {
  Registry& registry = The();
  const uint64_t values[] = {loaded.rule_lines,   loaded.products,         loaded.host_rules,
                             loaded.whitelist_os, loaded.whitelist_system, loaded.lassh_records};
  for (size_t i = 0; i < registry.loaded.size(); ++i) {
    registry.loaded[i].store(values[i], std::memory_order_relaxed);
  }
  // Stored last, with release: a thread that sees true through RulesPublished also sees the
  // figures of the first publication. On later calls the flag is already true, so a reader may
  // briefly see old and new figures mixed.
  registry.published.store(true, std::memory_order_release);
}

// Reads by position, mirroring the list in PublishLoaded; a new figure needs its place in both and
// a larger array. All figures are 0 before the first publication.
Loaded CurrentLoaded() {
  const Registry& registry = The();
  Loaded loaded;
  loaded.rule_lines = Read(registry.loaded[0]);
  loaded.products = Read(registry.loaded[1]);
  loaded.host_rules = Read(registry.loaded[2]);
  loaded.whitelist_os = Read(registry.loaded[3]);
  loaded.whitelist_system = Read(registry.loaded[4]);
  loaded.lassh_records = Read(registry.loaded[5]);
  return loaded;
}

bool RulesPublished() { return The().published.load(std::memory_order_acquire); }

// Returns the first problem found, or the empty text when there is none.
std::string HealthProblem(bool listener_serves, bool stopping) {
  if (stopping) return "unavailable: the service is stopping";
  // Has to precede the check for zero rules, because the figures are also zero before the first
  // publication and would be reported as an empty rule folder.
  if (!RulesPublished()) return "unavailable: the rules are not loaded yet";
  const Loaded loaded = CurrentLoaded();
  // Either kind of rule is enough: no rule lines but three host rules passes. Whitelist and LASSH
  // figures play no part.
  if (loaded.rule_lines == 0 && loaded.host_rules == 0) {
    return "unavailable: no rules loaded; see /log and the rule folder";
  }
  if (!listener_serves) return "unavailable: the TCP listener has ended; see the service log";
  return "";
}

std::string Render(const CacheFigures& cache) {
  const Registry& registry = The();
  std::string out;
  std::string buffer;

  Family(out, "requests_total", "counter", "Requests answered, by command and HTTP status.");
  for (size_t c = 0; c < kCommands.size(); ++c) {
    for (size_t s = 0; s < kStatuses.size(); ++s) {
      const uint64_t n = Read(registry.requests[c][s]);
      // Unused pairs are left out, as the table has 14 times 9, or 126, of them. The other
      // families print their zeros, so their series exist from the start.
      if (n == 0) continue;
      Sample(out, "requests_total",
             Label("command", kCommands[c]) + "," + Label("status", StatusLabel(s, buffer)), n);
    }
  }

  Family(out, "scans_total", "counter",
         "File and stream scans answered, by verdict (batch entries each count).");
  for (size_t i = 0; i < kVerdicts.size(); ++i) {
    Sample(out, "scans_total", Label("verdict", kVerdicts[i]), Read(registry.scans[i]));
  }
  Family(out, "scans_stopped_total", "counter",
         "Scans stopped before their end: at the scan time limit, or when their client went.");
  for (size_t i = 0; i < kStoppedReasons.size(); ++i) {
    Sample(out, "scans_stopped_total", Label("reason", kStoppedReasons[i]),
           Read(registry.scans_stopped[i]));
  }
  Family(out, "detections_total", "counter", "Scans answered infected, by the rule's product.");
  registry.detections.ForEach([&](std::string_view product, uint64_t n) {
    Sample(out, "detections_total", Label("product", product), n);
  });
  Family(out, "archive_members_scanned_total", "counter", "Archive members decided.");
  Sample(out, "archive_members_scanned_total", "", Read(registry.members_scanned));
  Family(out, "archive_members_skipped_total", "counter",
         "Archive members and archives not scanned, by reason.");
  for (size_t i = 0; i < kSkipReasons.size(); ++i) {
    Sample(out, "archive_members_skipped_total", Label("reason", kSkipReasons[i].label),
           Read(registry.members_skipped[i]));
  }
  Family(out, "scan_duration_seconds", "histogram", "Time a scan took, from request to answer.");
  RenderHistogram(out, "scan_duration_seconds", registry.duration);
  Family(out, "scan_file_size_bytes", "histogram", "Sizes of the files and streams decided.");
  RenderHistogram(out, "scan_file_size_bytes", registry.size);

  Family(out, "read_bytes_total", "counter", "File bytes read for digests (cache misses).");
  Sample(out, "read_bytes_total", "", cache.bytes_read);
  Family(out, "digest_cache_hits_total", "counter", "File digests answered from the cache.");
  Sample(out, "digest_cache_hits_total", "", cache.hits);
  Family(out, "digest_cache_misses_total", "counter", "Files read for their digest.");
  Sample(out, "digest_cache_misses_total", "", cache.misses);
  Family(out, "clean_answer_hits_total", "counter",
         "asscan answers of clean taken from the digest cache's noted answers (no scan).");
  Sample(out, "clean_answer_hits_total", "", Read(registry.clean_answer_hits));
  Family(out, "clean_answer_misses_total", "counter",
         "asscan answers looked up in the noted answers and not found (scanned).");
  Sample(out, "clean_answer_misses_total", "", Read(registry.clean_answer_misses));

  Family(out, "reloads_total", "counter", "Rule reloads, put in use (done) or refused.");
  Sample(out, "reloads_total", Label("result", "done"), Read(registry.reloads_done));
  Sample(out, "reloads_total", Label("result", "refused"), Read(registry.reloads_refused));
  Family(out, "last_reload_timestamp_seconds", "gauge",
         "When the last reload was done or refused (Unix time; 0: none yet).");
  Sample(out, "last_reload_timestamp_seconds", Label("result", "done"),
         Milliseconds(registry.last_done_ms.load(std::memory_order_relaxed)));
  Sample(out, "last_reload_timestamp_seconds", Label("result", "refused"),
         Milliseconds(registry.last_refused_ms.load(std::memory_order_relaxed)));

  // Copied once so that the rows below do not read the atomics again one by one.
  const Loaded loaded = CurrentLoaded();
  const struct {
    std::string_view name;
    std::string_view help;
    std::string_view labels;
    uint64_t value;
  } gauges[] = {
      {"rule_lines", "File rules (rule lines) in use.", "", loaded.rule_lines},
      {"products", "Product sections of the rules in use.", "", loaded.products},
      {"host_rules", "Host rules in use.", "", loaded.host_rules},
      {"whitelist_records", "Whitelist records loaded, by whitelist.", "list=\"os\"",
       loaded.whitelist_os},
      {"whitelist_records", "", "list=\"system\"", loaded.whitelist_system},
      {"lassh_records", "LASSH records loaded.", "", loaded.lassh_records},
  };
  for (const auto& gauge : gauges) {
    // An empty help text marks a further row of the family above it, whose HELP and TYPE lines
    // must not be repeated. Such rows must therefore directly follow the one that has the help.
    if (!gauge.help.empty()) Family(out, gauge.name, "gauge", gauge.help);
    Sample(out, gauge.name, gauge.labels, gauge.value);
  }

  Family(out, "connections_accepted_total", "counter", "Connections accepted and served.");
  Sample(out, "connections_accepted_total", "", Read(registry.connections_accepted));
  Family(out, "connections_open", "gauge", "Connections being served now.");
  Sample(out, "connections_open", "",
         std::to_string(registry.connections_open.load(std::memory_order_relaxed)));
  Family(out, "connections_evicted_total", "counter",
         "Connections waiting for their request closed to make room for a new one.");
  Sample(out, "connections_evicted_total", "", Read(registry.connections_evicted));
  Family(out, "connections_closed_total", "counter",
         "Connections closed without their reply, or before it was whole, by the limit (or the "
         "client) that ended them.");
  for (size_t i = 0; i < kClosedReasons.size(); ++i) {
    Sample(out, "connections_closed_total", Label("reason", kClosedReasons[i]),
           Read(registry.connections_closed[i]));
  }
  Family(out, "in_progress", "gauge", "Batches, streamed scans and single file scans under way.");
  // Must list the Busy values in the enum's order and have as many entries as Registry::busy,
  // whose size drives the loop.
  const std::string_view busy_labels[] = {"batch", "stream", "file"};
  for (size_t i = 0; i < registry.busy.size(); ++i) {
    Sample(out, "in_progress", Label("kind", busy_labels[i]),
           std::to_string(registry.busy[i].load(std::memory_order_relaxed)));
  }

  Family(out, "onaccess_events_total", "counter",
         "Accesses the kernel told on-access scanning of ([onaccess]).");
  Sample(out, "onaccess_events_total", "", Read(registry.onaccess_events));
  Family(out, "onaccess_outcomes_total", "counter",
         "What became of the accesses on-access scanning was told of, by outcome.");
  for (size_t i = 0; i < kOnAccessOutcomes.size(); ++i) {
    Sample(out, "onaccess_outcomes_total", Label("outcome", kOnAccessOutcomes[i]),
           Read(registry.onaccess[i]));
  }
  Family(out, "onaccess_detections_total", "counter",
         "Files detected on access (denied in block mode, else reported).");
  Sample(out, "onaccess_detections_total", "", Read(registry.onaccess_detections));
  Family(out, "onaccess_wait_seconds", "histogram",
         "Time an access waited for its answer (block mode).");
  RenderHistogram(out, "onaccess_wait_seconds", registry.onaccess_wait);

  Family(out, "process_start_time_seconds", "gauge", "When the process started (Unix time).");
  Sample(out, "process_start_time_seconds", "", Milliseconds(kProcessStartMs));
  Family(out, "build_info", "gauge", "The build's version; always 1.");
  // The value carries nothing; the version is in the label, where queries can join it to other
  // series.
  Sample(out, "build_info", Label("version", build_info::kVersion), 1);
  return out;
}

}  // namespace kx::web::metrics
