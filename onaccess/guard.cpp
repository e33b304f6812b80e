/*
 * Carries each access from the kernel's event to its answer and its report. The watcher thread
 * reads events in Watch; Dispatch settles the easy ones itself and wraps the rest in a shared
 * Held, which a thread in Decide takes from its queue and passes to Handle. Expire allows what
 * waits too long, and AnswerOnce settles which side answers. mutex_ guards the queues,
 * answer_mutex_ the notifier's life, ignore_mutex_ the kernel's ignores and stats_mutex_ the
 * waits, rates and detections. Stop must end the watcher before it empties the queues and closes
 * the notifier.
 */
#include "onaccess/guard.h"

#include <fnmatch.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <shared_mutex>

#include "onaccess/constants.h"
#include "platform/cpu_count.h"
#include "platform/error.h"
#include "web/metrics.h"

namespace kx::onaccess {
namespace {

using Clock = std::chrono::steady_clock;
namespace metrics = web::metrics;

// One of the guard's counts, and the same in the service's metrics.
void Count(std::atomic<uint64_t>& local, metrics::OnAccess what) {
  ++local;
  metrics::CountOnAccess(what);
}

constexpr char kCrLf[] = "\r\n";

void AddLine(std::string& out, const std::string& key, const std::string& value) {
  out.append(key).append("=").append(value).append(kCrLf);
}

// "2027-01-04T03:40:00Z".
std::string UtcNow() {
  const time_t now = ::time(nullptr);
  tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// A path as the service's own lines give names: CR, LF and "%" escaped, so
// that a name cannot forge a line.
std::string Escaped(const std::string& path) {
  std::string out;
  // "%" is escaped as well so that the result is unambiguous: a line feed gives "%0A", while a
  // name that really holds "%0A" gives "%250A".
  for (const char c : path) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

// Works on its own copy because nth_element reorders it; only the element at `at` is sure to end
// in its sorted place, which costs less than a full sort. With 4096 samples, 0.99 picks index 4055
// and 0.5 index 2048; the min keeps a fraction of 1 inside the vector.
int64_t Percentile(std::vector<int64_t> sorted_copy, double fraction) {
  if (sorted_copy.empty()) return 0;
  const size_t at =
      std::min(sorted_copy.size() - 1,
               static_cast<size_t>(fraction * static_cast<double>(sorted_copy.size())));
  std::nth_element(sorted_copy.begin(), sorted_copy.begin() + static_cast<ptrdiff_t>(at),
                   sorted_copy.end());
  return sorted_copy[at];
}

}  // namespace

// One access on its way to a decision. The queue, the decider and Expire share it, so its
// descriptor lasts until the last of them lets go or Expire gives it back early.
struct Guard::Held {
  platform::AccessEvent event;
  Clock::time_point received;
  // Set by whoever answers: the decider, the watcher past the wait, Stop.
  std::atomic<bool> answered{false};
  // A decider took it (guarded by the guard's mutex_): until then, one
  // allowed past its wait gives its descriptor back at once.
  bool taken = false;
};

struct Guard::Atomics {
  std::atomic<uint64_t> events{0}, own{0}, allowed{0}, denied{0}, detections{0}, misses{0},
      not_scanned{0}, excluded{0}, dropped{0}, scanned{0}, remembered{0};
};

Guard::Guard(const OnAccessSettings& settings, std::unique_ptr<platform::AccessNotifier> notifier,
             Decider& decider, GuardReports reports, GuardHost host)
    : settings_(settings),
      decider_(decider),
      reports_(std::move(reports)),
      host_([&] {
        if (host.own_pid == 0) host.own_pid = static_cast<int32_t>(::getpid());
        if (host.deciders == 0) {
          // One CPU still gives 2 threads and 64 CPUs give 16; a count set by the caller is taken
          // as it is.
          host.deciders = std::clamp<size_t>(platform::UsableCpuCount(), 2, kMaxDeciders);
        }
        return host;
      }()),
      notifier_(std::move(notifier)),
      rate_(kRateSeconds + 1, 0),
      rate_seconds_(kRateSeconds + 1, -1),
      count_(std::make_unique<Atomics>()) {
  ignores_for_ = decider_.Generation();
  // Every path is watched before the first thread starts: a throw from Watch then leaves the
  // constructor with no running thread to join.
  for (const std::string& path : settings_.paths) watched_.push_back(notifier_->Watch(path));
  watcher_ = std::thread([this] { Watch(); });
  for (size_t i = 0; i < host_.deciders; ++i) deciders_.emplace_back([this] { Decide(true); });
  background_thread_ = std::thread([this] { Decide(false); });
}

Guard::~Guard() {
  Stop();
  for (std::thread& t : deciders_) t.join();
  background_thread_.join();
}

void Guard::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  notifier_->Wake();
  // Joined before anything is cleared: the watcher is the thread that fills the queues, and it
  // also uses notifier_ without holding answer_mutex_.
  watcher_.join();
  Expire(Clock::now(), true);
  {
    std::lock_guard lock(mutex_);
    // Only after Expire: asks_ holds the strong references, and clearing it earlier would let the
    // weak ones in waiting_ run out before their accesses were answered.
    asks_.clear();
    background_.clear();
    waiting_.clear();
  }
  // Every access read has its answer: what the kernel holds unread it
  // allows itself once the notifier is closed. A decider's answer under
  // way ends first.
  {
    std::unique_lock lock(answer_mutex_);
    notifier_.reset();
  }
  asked_.notify_all();
  backgrounded_.notify_all();
}

void Guard::Watch() {
  std::vector<platform::AccessEvent> events;
  for (;;) {
    std::chrono::milliseconds timeout = kWatcherTick;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      timeout = NextTimeout();
    }
    events.clear();
    notifier_->Wait(events, timeout);
    ForgetIgnoredWhenStale();
    const Clock::time_point now = Clock::now();
    CountEvents(events.size(), now);
    for (platform::AccessEvent& event : events) Dispatch(std::move(event), now);
    Expire(Clock::now(), false);
  }
}

std::chrono::milliseconds Guard::NextTimeout() {
  // Wake for the oldest waiting access's time.
  while (!waiting_.empty() && waiting_.front().expired()) waiting_.pop_front();
  if (waiting_.empty()) return kWatcherTick;
  const HeldPtr front = waiting_.front().lock();
  // Deciders let go of a Held without mutex_, so it can vanish between the check above and lock().
  if (!front) return kWatcherTick;
  // Rounded up so that 0.4 ms left sleeps 1 ms instead of spinning on 0; an overdue access gives
  // 0, and 250 ms left gives the tick of 100.
  const auto due = front->received + settings_.max_wait - Clock::now();
  return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(due), std::chrono::milliseconds(0),
                    kWatcherTick);
}

void Guard::CountEvents(size_t count, Clock::time_point now) {
  if (count == 0) return;
  count_->events += count;
  metrics::CountOnAccessEvents(count);
  std::lock_guard lock(stats_mutex_);
  const int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The ring has 11 slots: ten full seconds and the one under way. Second 1000 falls in slot 10;
  // second 1011 meets it there again, sees another second noted and starts from zero.
  const size_t slot = static_cast<size_t>(second) % rate_.size();
  if (rate_seconds_[slot] != second) {
    rate_seconds_[slot] = second;
    rate_[slot] = 0;
  }
  rate_[slot] += count;
}

void Guard::Dispatch(platform::AccessEvent event, Clock::time_point now) {
  if (event.pid == host_.own_pid) {
    // Never waited for, never scanned: the service's own reads of files
    // it scans would otherwise wait for the very scan that made them.
    Count(count_->own, metrics::OnAccess::kOwn);
    if (event.asks) notifier_->Answer(event, true);
    return;
  }
  // Read before the look-up: should the rules change in between, the ignore goes in under the
  // older number and ForgetIgnoredWhenStale drops it in the next round.
  const uint64_t generation = decider_.Generation();
  if (!event.written && decider_.KnownClean(event.file.get(), host_.path_of(event))) {
    // An unchanged clean file the kernel still asked about (the ignore
    // was dropped, or refused): one look-up, no hand-over.
    Count(count_->remembered, metrics::OnAccess::kRemembered);
    if (event.asks) {
      Count(count_->allowed, metrics::OnAccess::kAllowed);
      notifier_->Answer(event, true);
      RecordWait(Clock::now() - now);
    }
    Ignore(event, generation);
    return;
  }
  auto held = std::make_shared<Held>();
  held->event = std::move(event);
  held->received = now;
  std::lock_guard lock(mutex_);
  if (held->event.asks) {
    // Both queues are filled under one lock: waiting_ keeps a weak pointer for the time limit,
    // asks_ the owning one for a decider. This copy goes first because the next line moves `held`
    // away.
    waiting_.push_back(held);
    asks_.push_back(std::move(held));
    asked_.notify_one();
  } else if (background_.size() < kMaxBackgroundQueue) {
    background_.push_back(std::move(held));
    backgrounded_.notify_one();
  } else {
    Count(count_->dropped, metrics::OnAccess::kDropped);
  }
}

void Guard::Expire(Clock::time_point now, bool all) {
  std::vector<HeldPtr> due;
  {
    std::lock_guard lock(mutex_);
    while (!waiting_.empty()) {
      HeldPtr front = waiting_.front().lock();
      if (!front || front->answered.load()) {
        waiting_.pop_front();
        continue;
      }
      // waiting_ is in order of arrival and max_wait is the same for all, so the first one not yet
      // due ends the search.
      if (!all && front->received + settings_.max_wait > now) break;
      due.push_back(std::move(front));
      waiting_.pop_front();
    }
  }
  for (const HeldPtr& held : due) {
    // Shutting down (`all`): allowed, and no miss.
    if (!AnswerOnce(*held, true, !all) || all) continue;
    const std::string path = host_.path_of(held->event);
    {
      // Not begun: it will not be, so that slow decisions never pile up
      // descriptors (the kernel denies what it cannot hand one for).
      std::lock_guard lock(mutex_);
      if (!held->taken) held->event.file.Reset();
    }
    RecordWait(now - held->received);
    const std::string line = "On-access: allowed " + Escaped(path) +
                             " unscanned: its scan took longer than [onaccess] max_wait_ms (" +
                             std::to_string(settings_.max_wait.count()) + " ms)";
    if (reports_.log) reports_.log(line);
    if (reports_.warn) reports_.warn(line);
  }
}

// The lock is shared, so that deciders and the watcher can answer at the same time, while Stop's
// exclusive hold waits for them before the notifier goes. The exchange lets one caller through: if
// the watcher allowed an access at 5000 ms, a decision at 6000 ms gets false and is neither
// counted nor sent.
bool Guard::AnswerOnce(Held& held, bool allow, bool miss) {
  std::shared_lock lock(answer_mutex_);
  if (held.answered.exchange(true) || !notifier_) return false;
  // Counted first, so that whoever sees the answer sees the count.
  if (allow) {
    Count(count_->allowed, metrics::OnAccess::kAllowed);
  } else {
    Count(count_->denied, metrics::OnAccess::kDenied);
  }
  if (miss) Count(count_->misses, metrics::OnAccess::kMiss);
  notifier_->Answer(held.event, allow);
  return true;
}

// One loop for both kinds of thread. Deciders sleep until asks_ has work; the background thread
// also wakes after a second without work, to look for changed rules.
void Guard::Decide(bool waiting) {
  std::deque<HeldPtr>& queue = waiting ? asks_ : background_;
  std::condition_variable& queued = waiting ? asked_ : backgrounded_;
  for (;;) {
    HeldPtr held;
    {
      std::unique_lock lock(mutex_);
      const auto ready = [&] { return stopping_ || !queue.empty(); };
      if (waiting) {
        queued.wait(lock, ready);
      } else if (!queued.wait_for(lock, kRefreshEvery, ready)) {
        lock.unlock();
        Refresh();
        continue;
      }
      if (stopping_) return;
      held = std::move(queue.front());
      queue.pop_front();
      // Set under the same lock as the pop: Expire sees either a Held not taken, whose descriptor
      // it may give back, or one taken, whose descriptor the decision may be reading.
      held->taken = true;
    }
    // Allowed past its wait before it was begun: nothing to decide with.
    if (!held->event.file.valid()) continue;
    Handle(*held);
  }
}

void Guard::Refresh() {
  try {
    decider_.Refresh();
  } catch (...) {
    // A reload that failed says so itself; the rules in use stay.
  }
}

bool Guard::Excluded(const std::string& path) const {
  return std::any_of(settings_.exclude.begin(), settings_.exclude.end(), [&](const std::string& g) {
    return ::fnmatch(g.c_str(), path.c_str(), 0) == 0;
  });
}

void Guard::Handle(Held& held) {
  const std::string path = host_.path_of(held.event);
  bool excluded = Excluded(path);
  if (!excluded && !settings_.exclude_users.empty()) {
    const std::optional<uint32_t> user = host_.user_of(held.event.pid);
    excluded = user && std::find(settings_.exclude_users.begin(), settings_.exclude_users.end(),
                                 *user) != settings_.exclude_users.end();
  }
  if (excluded) {
    Count(count_->excluded, metrics::OnAccess::kExcluded);
    if (held.event.asks && AnswerOnce(held, true)) RecordWait(Clock::now() - held.received);
    return;
  }
  Verdict verdict;
  try {
    verdict = decider_.Decide(held.event.file.get(), path);
  } catch (...) {
    // A decision that throws ends as not scanned, which is never a denial, so a waiting opener
    // still gets its answer below.
    verdict.outcome = Verdict::Outcome::kNotScanned;
    verdict.reason = CurrentExceptionText();
  }
  ++count_->scanned;
  const bool detected = verdict.outcome == Verdict::Outcome::kDetected;
  if (verdict.outcome == Verdict::Outcome::kNotScanned)
    Count(count_->not_scanned, metrics::OnAccess::kNotScanned);
  // Reported before the answer: once the opener sees its denial, "/log"
  // says why.
  const bool deny =
      detected && settings_.mode == Mode::kBlock && held.event.asks && !held.answered.load();
  if (detected) Report(held, path, verdict, deny);
  // False when the access was answered already, past its wait or by Stop; its wait is then not
  // recorded here.
  if (held.event.asks && AnswerOnce(held, !deny)) RecordWait(Clock::now() - held.received);
  if (verdict.outcome == Verdict::Outcome::kClean && !held.event.written) {
    // Taken before the look: a verdict of an older generation is never
    // the ground of an ignore that outlives that generation's.
    const uint64_t generation = decider_.Generation();
    // Asked again because the rules may have changed while Decide ran: clean under the old ones is
    // no ground for an ignore under the new.
    if (decider_.KnownClean(held.event.file.get(), path)) Ignore(held.event, generation);
  }
}

void Guard::Ignore(const platform::AccessEvent& event, uint64_t generation) {
  std::shared_lock answering(answer_mutex_);
  if (!notifier_) return;
  std::lock_guard lock(ignore_mutex_);
  // A decider can arrive with a number older or newer than ignores_for_, which the watcher alone
  // moves on. Refusing costs only another event for the file later.
  if (generation != ignores_for_) return;
  if (ignored_ >= kMaxIgnoredFiles) {
    notifier_->ForgetIgnored();
    ignored_ = 0;
  }
  if (notifier_->IgnoreUntilWritten(event)) ++ignored_;
}

// Runs in each round before the batch is dispatched, so that ignores can be set under the new
// generation at once. Only the watcher calls it, so notifier_ needs no answer_mutex_ here: Stop
// joins the watcher before the reset.
void Guard::ForgetIgnoredWhenStale() {
  const uint64_t generation = decider_.Generation();
  std::lock_guard lock(ignore_mutex_);
  if (generation == ignores_for_) return;
  // New rules may detect what the old found clean.
  if (ignored_ > 0) notifier_->ForgetIgnored();
  ignores_for_ = generation;
  ignored_ = 0;
}

void Guard::Report(const Held& held, const std::string& path, const Verdict& verdict, bool denied) {
  ++count_->detections;
  metrics::CountOnAccessDetection();
  const std::string what = denied               ? "denied"
                           : held.event.written ? "written"
                           : held.event.asks    ? "allowed"
                                                : "opened";
  const std::string found =
      Escaped(path) + (verdict.member.empty() ? "" : " > " + Escaped(verdict.member)) + " (" +
      verdict.product + " [" + verdict.rule_id + "]) by process " + std::to_string(held.event.pid);
  std::string line = "On-access: Infected: " + found;
  if (denied) {
    line += held.event.exec ? ", its execution denied" : ", its open denied";
  } else if (held.event.written) {
    line += ", written";
  } else if (held.event.asks) {
    line += ", allowed past [onaccess] max_wait_ms";
  } else {
    line += ", opened (notify mode)";
  }
  if (reports_.log) reports_.log(line);
  if (reports_.warn) reports_.warn(line);
  std::lock_guard lock(stats_mutex_);
  detections_.push_front(UtcNow() + " " + what + " " + found);
  if (detections_.size() > kLastDetections) detections_.pop_back();
}

void Guard::RecordWait(Clock::duration waited) {
  metrics::CountOnAccessWait(waited);
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(waited).count();
  std::lock_guard lock(stats_mutex_);
  if (waits_us_.size() < kWaitSamples) {
    waits_us_.push_back(us);
  } else {
    waits_us_[next_wait_] = us;
  }
  // Moves on while the vector grows too: after 4096 samples it is back at 0, the oldest, which the
  // next one overwrites.
  next_wait_ = (next_wait_ + 1) % kWaitSamples;
}

GuardCounters Guard::counters() const {
  GuardCounters out;
  out.events = count_->events.load();
  out.own = count_->own.load();
  out.allowed = count_->allowed.load();
  out.denied = count_->denied.load();
  out.detections = count_->detections.load();
  out.misses = count_->misses.load();
  out.not_scanned = count_->not_scanned.load();
  out.excluded = count_->excluded.load();
  out.dropped = count_->dropped.load();
  out.scanned = count_->scanned.load();
  out.remembered = count_->remembered.load();
  return out;
}

std::string Guard::StatusText() const {
  std::string out;
  AddLine(out, "mode", ModeName(settings_.mode));
  for (const std::string& watched : watched_) AddLine(out, "watched", Escaped(watched));
  AddLine(out, "max_wait_ms", std::to_string(settings_.max_wait.count()));
  const GuardCounters c = counters();
  AddLine(out, "events", std::to_string(c.events));
  AddLine(out, "own", std::to_string(c.own));
  AddLine(out, "scanned", std::to_string(c.scanned));
  AddLine(out, "remembered", std::to_string(c.remembered));
  AddLine(out, "allowed", std::to_string(c.allowed));
  AddLine(out, "denied", std::to_string(c.denied));
  AddLine(out, "detections", std::to_string(c.detections));
  AddLine(out, "misses", std::to_string(c.misses));
  AddLine(out, "not_scanned", std::to_string(c.not_scanned));
  AddLine(out, "excluded", std::to_string(c.excluded));
  AddLine(out, "dropped", std::to_string(c.dropped));
  std::vector<int64_t> waits;
  std::vector<std::string> detections;
  uint64_t recent = 0;
  {
    std::lock_guard lock(stats_mutex_);
    // Copied under the lock and evaluated after it, so that a status request does not hold up
    // RecordWait while percentiles are found.
    waits = waits_us_;
    detections.assign(detections_.begin(), detections_.end());
    const int64_t second =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    // The full seconds before this one.
    for (int64_t s = second - static_cast<int64_t>(kRateSeconds); s < second; ++s) {
      // At second 1000 this sums seconds 990 to 999, in slots 0 to 9; a slot that notes another
      // second has no events of `s` and adds nothing.
      const size_t slot = static_cast<size_t>(s) % rate_.size();
      if (rate_seconds_[slot] == s) recent += rate_[slot];
    }
  }
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f",
                static_cast<double>(recent) / static_cast<double>(kRateSeconds));
  AddLine(out, "events_per_second", rate);
  AddLine(out, "wait_median_us", std::to_string(Percentile(waits, 0.5)));
  AddLine(out, "wait_p99_us", std::to_string(Percentile(waits, 0.99)));
  AddLine(out, "wait_max_us",
          std::to_string(waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end())));
  for (const std::string& line : detections) AddLine(out, "detection", line);
  return out;
}

}  // namespace kx::onaccess
