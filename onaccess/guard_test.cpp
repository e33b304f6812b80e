/*
 * Runs Guard against a fake access notifier and a decider that picks its verdict from the file's
 * name, so the outcome of an access is scripted. A test changes settings_ and decider_ first,
 * calls Start, pushes events into the shared state_ and waits there for the answer, which is
 * looked up by the process id given with the event. The guard works in the background, so results
 * are awaited with a deadline and the log is read under its mutex.
 */
#include "onaccess/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/fake_access_notifier.h"
#include "tests/support/temp_dir.h"

namespace kx::onaccess {
namespace {

using std::chrono::milliseconds;
using testing::FakeAccessNotifier;

// Polling loops leave as soon as their condition holds, so this long bound costs time only in a
// failing run.
constexpr milliseconds kPatience{5000};

// Detects files whose name holds "bad"; holds files whose name holds
// "slow" until released (or for `slow_for`); counts its calls.
class TestDecider : public Decider {
 public:
  // The name checks look at the whole path, folders included, in a fixed order: the wait comes
  // before the verdict, so "slow-bad.com" is held first and detected afterwards. A name with none
  // of the words gets the default verdict, which the tests expect to be allowed.
  Verdict Decide(int /*fd*/, const std::string& path) override {
    ++calls;
    if (path.find("slow") != std::string::npos) {
      std::unique_lock lock(mutex);
      // The wait gives up the mutex, so several slow files can be held at once and Release can get
      // in. Once release is set, later slow files pass straight through.
      released.wait_for(lock, slow_for, [&] { return release; });
    }
    Verdict verdict;
    if (path.find("bad") != std::string::npos) {
      verdict.outcome = Verdict::Outcome::kDetected;
      verdict.product = "Test.Product";
      verdict.rule_id = "00012345";
    } else if (path.find("throws") != std::string::npos) {
      throw std::runtime_error("the library failed");
    }
    return verdict;
  }
  bool KnownClean(int /*fd*/, const std::string& path) override {
    return path.find("known") != std::string::npos;
  }
  uint64_t Generation() override { return generation.load(); }
  void Refresh() override { ++refreshes; }
  std::atomic<int> refreshes{0};
  std::atomic<uint64_t> generation{1};
  void Release() {
    std::lock_guard lock(mutex);
    // Set under the mutex, so that a waiter between its check of the flag and its sleep can't miss
    // the notification.
    release = true;
    released.notify_all();
  }

  std::atomic<int> calls{0};
  milliseconds slow_for{60000};
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;  // guarded by mutex
};

class GuardTest : public ::testing::Test {
 protected:
  GuardTest() {
    settings_.paths = {"/watched"};
    settings_.mode = Mode::kBlock;
    settings_.max_wait = milliseconds(5000);
    bad_ = dir_.Write("bad.com", "x");
    good_ = dir_.Write("good.txt", "y");
  }

  // Settings must be ready before this call. The log callback captures the fixture, so the guard
  // has to be destroyed first, as a local of the test body is. An own_pid left at 0 becomes 1,
  // which keeps it apart from the process ids of 100 and up that the tests push.
  std::unique_ptr<Guard> Start(GuardHost host = {}) {
    if (host.own_pid == 0) host.own_pid = 1;
    GuardReports reports;
    reports.log = [this](const std::string& line) {
      std::lock_guard lock(log_mutex_);
      log_ += line + "\n";
    };
    return std::make_unique<Guard>(settings_, std::make_unique<FakeAccessNotifier>(state_),
                                   decider_, reports, std::move(host));
  }
  std::string Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }
  // Waits until the background work has been logged.
  bool LogHas(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }

  testing::TempDir dir_;
  OnAccessSettings settings_;
  TestDecider decider_;
  std::shared_ptr<FakeAccessNotifier::State> state_ = std::make_shared<FakeAccessNotifier::State>();
  std::string bad_, good_;
  std::mutex log_mutex_;
  std::string log_;  // guarded by log_mutex_
};

TEST_F(GuardTest, BlockModeDeniesADetectedFileAndAllowsACleanOne) {
  const auto guard = Start();
  EXPECT_EQ(state_->watched, std::vector<std::string>{"/watched"});
  state_->Push(FakeAccessNotifier::Asking(bad_, 100));
  state_->Push(FakeAccessNotifier::Asking(good_, 101));
  EXPECT_EQ(state_->AnswerOf(100, kPatience), false);
  EXPECT_EQ(state_->AnswerOf(101, kPatience), true);
  {
    // Decided clean, but not remembered: asked about again next time.
    std::lock_guard lock(state_->mutex);
    EXPECT_TRUE(state_->ignored.empty());
  }
  const GuardCounters counters = guard->counters();
  EXPECT_EQ(counters.denied, 1u);
  EXPECT_EQ(counters.allowed, 1u);
  EXPECT_EQ(counters.detections, 1u);
  // Read once without polling: the report must be in the log by the time the answers are seen.
  EXPECT_NE(Log().find("On-access: Infected: " + bad_ +
                       " (Test.Product [00012345]) by process "
                       "100, its open denied"),
            std::string::npos)
      << Log();
  const std::string status = guard->StatusText();
  EXPECT_NE(status.find("mode=block\r\n"), std::string::npos) << status;
  EXPECT_NE(status.find("watched=/watched (fake)\r\n"), std::string::npos) << status;
  EXPECT_NE(status.find("denied=1\r\n"), std::string::npos) << status;
  EXPECT_NE(status.find("detection="), std::string::npos) << status;
}

TEST_F(GuardTest, NotifyModeAllowsADetectedFileAndReportsIt) {
  settings_.mode = Mode::kNotify;
  const auto guard = Start();
  platform::AccessEvent opened = FakeAccessNotifier::Event(bad_, 100, false);
  opened.opened = true;
  state_->Push(std::move(opened));
  // No answer will come, so the log line is the sign that the event was handled; before it, a
  // count of zero would prove nothing.
  EXPECT_TRUE(LogHas("On-access: Infected: " + bad_));
  EXPECT_EQ(state_->AnswerCount(100), 0u);  // nothing waits
}

TEST_F(GuardTest, AWrittenFileIsScannedAndReported) {
  const auto guard = Start();
  platform::AccessEvent written = FakeAccessNotifier::Event(bad_, 100, false);
  written.written = true;
  state_->Push(std::move(written));
  EXPECT_TRUE(LogHas("On-access: Infected: " + bad_ +
                     " (Test.Product [00012345]) by process "
                     "100, written"));
  EXPECT_EQ(state_->AnswerCount(100), 0u);
}

TEST_F(GuardTest, TheServicesOwnAccessesAreAllowedUnscanned) {
  GuardHost host;
  host.own_pid = 4242;
  const auto guard = Start(host);
  state_->Push(FakeAccessNotifier::Asking(bad_, 4242));
  // bad_ would be denied if it were scanned, so an allowed open shows that the process id decided.
  EXPECT_EQ(state_->AnswerOf(4242, kPatience), true);
  EXPECT_EQ(decider_.calls.load(), 0);
  EXPECT_EQ(guard->counters().own, 1u);
}

TEST_F(GuardTest, AFileKnownCleanIsAllowedWithoutADecision) {
  const std::string known = dir_.Write("known.txt", "x");
  const auto guard = Start();
  state_->Push(FakeAccessNotifier::Asking(known, 100));
  EXPECT_EQ(state_->AnswerOf(100, kPatience), true);
  EXPECT_EQ(decider_.calls.load(), 0);
  EXPECT_EQ(guard->counters().remembered, 1u);
  // The kernel lets it through unasked from now on, until the rules change
  // (the mark is set just after the answer, which goes out first).
  {
    const auto marked_by = std::chrono::steady_clock::now() + kPatience;
    // The lock is held for each look and given up for the sleep, so that the guard can set the
    // mark; the loop ends holding it for the check below.
    std::unique_lock lock(state_->mutex);
    while (state_->ignored.empty() && std::chrono::steady_clock::now() < marked_by) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      lock.lock();
    }
    EXPECT_EQ(state_->ignored, std::vector<int32_t>{100});
  }
  // Goes from 1 to 2 only after the wait for the mark, so that there is something to forget.
  decider_.generation = 2;
  const auto end = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->forgets == 1 || std::chrono::steady_clock::now() > end) break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::lock_guard lock(state_->mutex);
  EXPECT_EQ(state_->forgets, 1);
  EXPECT_TRUE(state_->ignored.empty());
}

TEST_F(GuardTest, AnIdleGuardHasTheDeciderLookForChangedRules) {
  // Files let through by the kernel make no decisions that would.
  const auto guard = Start();
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (decider_.refreshes.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_GE(decider_.refreshes.load(), 1);
}

TEST_F(GuardTest, ExcludedPathsAndUsersAreAllowedUnscanned) {
  settings_.exclude = {"*/skip/*"};
  settings_.exclude_users = {1234};
  GuardHost host;
  // Process 101 belongs to the excluded user 1234, the others to 1000. All three files are named
  // as detected ones, so the two allowed opens come from the exclusions and process 102 is the
  // control.
  host.user_of = [](int32_t pid) -> std::optional<uint32_t> { return pid == 101 ? 1234u : 1000u; };
  const std::string skipped = dir_.Write("skip/bad.com", "x");
  const auto guard = Start(host);
  state_->Push(FakeAccessNotifier::Asking(skipped, 100));  // excluded path
  state_->Push(FakeAccessNotifier::Asking(bad_, 101));     // excluded user
  state_->Push(FakeAccessNotifier::Asking(bad_, 102));     // neither
  EXPECT_EQ(state_->AnswerOf(100, kPatience), true);
  EXPECT_EQ(state_->AnswerOf(101, kPatience), true);
  EXPECT_EQ(state_->AnswerOf(102, kPatience), false);
  EXPECT_EQ(decider_.calls.load(), 1);
  EXPECT_EQ(guard->counters().excluded, 2u);
}

TEST_F(GuardTest, AScanPastMaxWaitLetsTheOpenThroughAndCountsAMiss) {
  settings_.max_wait = milliseconds(50);
  // The wait ends near 50 ms and the scan near 600 ms; the 500 ms limit below lies between them,
  // so it tells an answer given at max_wait from one that waited for the verdict.
  decider_.slow_for = milliseconds(600);
  const std::string slow_bad = dir_.Write("slow-bad.com", "x");
  const auto guard = Start();
  const auto asked = std::chrono::steady_clock::now();
  state_->Push(FakeAccessNotifier::Asking(slow_bad, 100));
  EXPECT_EQ(state_->AnswerOf(100, kPatience), true);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(500));
  EXPECT_EQ(guard->counters().misses, 1u);
  EXPECT_TRUE(LogHas("On-access: allowed " + slow_bad +
                     " unscanned: its scan took longer than [onaccess] max_wait_ms (50 ms)"));
  // The late verdict is reported, and never answers a second time.
  EXPECT_TRUE(LogHas("On-access: Infected: " + slow_bad));
  EXPECT_EQ(state_->AnswerCount(100), 1u);
  EXPECT_EQ(guard->counters().denied, 0u);
}

TEST_F(GuardTest, AnAccessAllowedPastItsWaitBeforeItsScanBeganIsNeverScanned) {
  settings_.max_wait = milliseconds(50);
  const std::string slow = dir_.Write("slow.txt", "x");
  GuardHost host;
  // With one decider the held file keeps good_ queued, so its wait runs out before its scan
  // begins.
  host.deciders = 1;
  const auto guard = Start(host);
  state_->Push(FakeAccessNotifier::Asking(slow, 100));   // holds the one decider
  state_->Push(FakeAccessNotifier::Asking(good_, 101));  // waits behind it
  EXPECT_EQ(state_->AnswerOf(100, kPatience), true);
  EXPECT_EQ(state_->AnswerOf(101, kPatience), true);
  EXPECT_EQ(guard->counters().misses, 2u);
  decider_.Release();
  // Its descriptor was given back: the decider passes it by.
  const auto end = std::chrono::steady_clock::now() + milliseconds(300);
  while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
  // Something that must not happen can't be awaited, so the pause above gives the freed decider
  // 300 ms to take good_; the one call is the slow file's.
  EXPECT_EQ(decider_.calls.load(), 1);
}

TEST_F(GuardTest, StopAllowsEveryAccessStillWaiting) {
  const std::string slow = dir_.Write("slow.txt", "x");
  auto guard = Start();
  for (int32_t pid = 100; pid < 110; ++pid) state_->Push(FakeAccessNotifier::Asking(slow, pid));
  // Read and handed to the deciders, which hold them.
  const auto end = std::chrono::steady_clock::now() + kPatience;
  // Stop must not overtake the reading: the case is about accesses the guard already holds.
  while (guard->counters().events < 10 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(2));
  }
  guard->Stop();
  for (int32_t pid = 100; pid < 110; ++pid) {
    // A wait of zero: the answers must be out when Stop returns.
    EXPECT_EQ(state_->AnswerOf(pid, milliseconds(0)), true) << pid;
  }
  // Held calls can now finish after Stop; their late verdicts must not add a second answer, which
  // is counted once the guard is gone.
  decider_.Release();
  guard.reset();
  for (int32_t pid = 100; pid < 110; ++pid) EXPECT_EQ(state_->AnswerCount(pid), 1u) << pid;
  EXPECT_TRUE(state_->closed);
}

TEST_F(GuardTest, ADecisionThatFailsAllowsTheOpenAsNotScanned) {
  const std::string failing = dir_.Write("throws.bin", "x");
  const auto guard = Start();
  state_->Push(FakeAccessNotifier::Asking(failing, 100));
  EXPECT_EQ(state_->AnswerOf(100, kPatience), true);
  // The exception from Decide has to end as an allowed open with its own counter, not as a clean
  // verdict.
  EXPECT_EQ(guard->counters().not_scanned, 1u);
}

}  // namespace
}  // namespace kx::onaccess
