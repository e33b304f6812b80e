// On-access scanning: watches the [onaccess] paths through an
// AccessNotifier, has each access's file decided by a Decider, and answers
// the accesses that wait (block mode): a detected file's open or execution
// is denied, everything else allowed.
//
//   Guard guard(settings, platform::OpenAccessNotifier(...), decider, reports);
//   ... guard.StatusText() for "/onaccess" ...
//   guard.Stop();      // at shutdown: every access still waiting is allowed
//
// Every access that waits gets exactly one answer:
//   - the service's own accesses (its process id) at once, allowed and not
//     scanned: the service never waits for itself, so its own scans of
//     files on a watched mount cannot deadlock;
//   - excluded paths (globs) and users at once, allowed;
//   - the others by the decision (detected: denied in block mode);
//   - past max_wait, by the watcher: allowed, counted as a miss and logged
//     (a late verdict is still reported, not answered; one whose scan had
//     not begun is never scanned);
//   - files found clean and remembered: let through by the kernel itself
//     until they are written, or the decider's generation moves on;
//   - at Stop, allowed (and what the watcher has not read yet, by the kernel
//     when the notifier closes, as on a crash).
// Files written and closed (scan_on_close_write), and opens in notify mode,
// are decided on a background thread and only reported.
//
// Detections go to reports.log ("/log"), reports.warn (standard error) and
// the counters (and the service's metrics). Threads: one watcher, deciders for waiting accesses
// (the CPUs, at least 2), one background thread; StatusText and counters() from any thread. The
// constructor throws FileError when a path cannot be watched; nothing else throws (a decision that
// throws is "not scanned").
#ifndef KX_ONACCESS_GUARD_H_
#define KX_ONACCESS_GUARD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "onaccess/onaccess_settings.h"
#include "platform/access_notifier.h"

namespace kx::onaccess {

// What the scan of one opened file found.
struct Verdict {
  enum class Outcome { kClean, kDetected, kNotScanned };
  Outcome outcome = Outcome::kClean;
  // kDetected: the rule's product and id (8 hexadecimal digits).
  std::string product;
  std::string rule_id;
  // kDetected inside the file (an archive): the members' names, outermost
  // first, " > " between them.
  std::string member;
  // kNotScanned: why.
  std::string reason;
};

// Decides about files as they were opened. Thread-safe: the guard's threads
// call it at once.
class Decider {
 public:
  Decider() = default;
  virtual ~Decider() = default;
  Decider(const Decider&) = delete;
  Decider& operator=(const Decider&) = delete;

  // `fd` is the file as opened: the decision reads it, and never opens
  // `path` (its name now, for the detection level and the reports) again.
  // May throw: the file is then not scanned.
  virtual Verdict Decide(int fd, const std::string& path) = 0;
  // Whether Decide would answer clean from what it remembers, told without
  // reading or opening any file and without waiting: the guard asks it on
  // the thread that must answer the service's own accesses. Never throws.
  virtual bool KnownClean(int /*fd*/, const std::string& /*path*/) { return false; }
  // Changes whenever what Decide answers may change (the rules were
  // reloaded). Cheap, never waits, never throws.
  virtual uint64_t Generation() { return 0; }
  // Looks for changed rules (and loads them), as a decision would: called
  // now and then from the background thread, since files the kernel lets
  // through unasked make no decisions that would. May read files.
  virtual void Refresh() {}
};

struct GuardReports {
  // A line for "/log"; any thread.
  std::function<void(const std::string&)> log;
  // A line for standard error; any thread.
  std::function<void(const std::string&)> warn;
};

// What the guard needs of its host beyond the notifier; tests change them.
struct GuardHost {
  // The service's own process: its accesses are never scanned.
  int32_t own_pid = 0;  // 0: this process
  // The user of an accessing process (for exclude_users).
  std::function<std::optional<uint32_t>(int32_t pid)> user_of = platform::UserOfProcess;
  // The name of an event's file now.
  std::function<std::string(const platform::AccessEvent&)> path_of = platform::PathOfEvent;
  // Threads deciding about waiting accesses; 0: the CPUs (at least 2).
  size_t deciders = 0;
};

struct GuardCounters {
  uint64_t events = 0;       // every event read, the service's own included
  uint64_t own = 0;          // the service's own, allowed unscanned
  uint64_t allowed = 0;      // waiting accesses allowed (misses included)
  uint64_t denied = 0;       // waiting accesses denied
  uint64_t detections = 0;   // files detected (denied or reported)
  uint64_t misses = 0;       // allowed past max_wait
  uint64_t not_scanned = 0;  // decisions that failed (unreadable, cancelled)
  uint64_t excluded = 0;     // by path or user
  uint64_t dropped = 0;      // background work over the queue's bound
  uint64_t scanned = 0;      // decisions made
  uint64_t remembered = 0;   // allowed at once: this version was found clean before
};

class Guard {
 public:
  Guard(const OnAccessSettings& settings, std::unique_ptr<platform::AccessNotifier> notifier,
        Decider& decider, GuardReports reports, GuardHost host = {});
  // Stops (if not yet), then waits for the decisions under way.
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Stops watching: allows every access still waiting, closes the notifier
  // (the kernel allows what was not read yet) and tells the deciders to end
  // once their decision is made. Decisions under way are not waited for.
  void Stop();

  GuardCounters counters() const;
  // key=value lines, each ended by CR LF: mode, watched (one per path),
  // the counters, events_per_second (the last kRateSeconds), wait_median_us,
  // wait_p99_us, wait_max_us, and detection lines, newest first.
  std::string StatusText() const;

 private:
  struct Held;
  using HeldPtr = std::shared_ptr<Held>;

  void Watch();
  // How long the watcher may wait for events. REQUIRES: mutex_ held.
  std::chrono::milliseconds NextTimeout();
  void CountEvents(size_t count, std::chrono::steady_clock::time_point now);
  // Answers the service's own and known clean accesses at once; queues the
  // others for the deciders or the background thread.
  void Dispatch(platform::AccessEvent event, std::chrono::steady_clock::time_point now);
  void Decide(bool waiting);
  void Refresh();
  void Handle(Held& held);
  // Answers `held` unless it was answered already (counting it, as a miss
  // with `miss`); true when this call did.
  bool AnswerOnce(Held& held, bool allow, bool miss = false);
  // Allows every waiting access past its time (misses), or all with `all`.
  void Expire(std::chrono::steady_clock::time_point now, bool all);
  void Report(const Held& held, const std::string& path, const Verdict& verdict, bool denied);
  void RecordWait(std::chrono::steady_clock::duration waited);
  // Has the kernel let the event's file through unasked until it is
  // written, when the file is known clean under `generation` and that is
  // still the one whose ignores stand.
  void Ignore(const platform::AccessEvent& event, uint64_t generation);
  // Drops the ignores when the decider's generation has moved on.
  void ForgetIgnoredWhenStale();
  bool Excluded(const std::string& path) const;

  const OnAccessSettings settings_;
  Decider& decider_;
  const GuardReports reports_;
  const GuardHost host_;
  std::vector<std::string> watched_;  // fixed once constructed
  // Reset by Stop, under an exclusive hold of answer_mutex_; answers hold
  // it shared.
  std::shared_mutex answer_mutex_;
  std::unique_ptr<platform::AccessNotifier> notifier_;

  mutable std::mutex mutex_;
  std::condition_variable asked_;         // asks_ has work, or stopping_
  std::condition_variable backgrounded_;  // background_ has work, or stopping_
  // Guarded by mutex_:
  bool stopping_ = false;
  // Waiting accesses in the order read (so in the order of their times),
  // until answered; the queue holds them until a decider takes them.
  std::deque<std::weak_ptr<Held>> waiting_;
  std::deque<HeldPtr> asks_;
  std::deque<HeldPtr> background_;

  mutable std::mutex stats_mutex_;
  // Guarded by stats_mutex_:
  std::vector<int64_t> waits_us_;  // a ring of kWaitSamples
  size_t next_wait_ = 0;
  std::deque<std::string> detections_;  // newest first
  std::vector<uint64_t> rate_;          // events per second, a ring
  std::vector<int64_t> rate_seconds_;   // the second each slot of rate_ counts

  std::mutex ignore_mutex_;
  // Guarded by ignore_mutex_: the generation the kernel's ignores are of,
  // and how many were set since they were last dropped.
  uint64_t ignores_for_ = 0;
  size_t ignored_ = 0;

  struct Atomics;
  std::unique_ptr<Atomics> count_;

  // Last: they start once everything above is ready.
  std::thread watcher_;
  std::vector<std::thread> deciders_;
  std::thread background_thread_;
};

}  // namespace kx::onaccess

#endif  // KX_ONACCESS_GUARD_H_
