// An AccessNotifier whose events the test hands in, and which records the
// answers. The state is shared, so the test still reads it once the guard
// that owns the notifier has closed it.
//
//   auto state = std::make_shared<FakeAccessNotifier::State>();
//   Guard guard(settings, std::make_unique<FakeAccessNotifier>(state), ...);
//   state->Push(FakeAccessNotifier::Asking(path, /*pid=*/100));
//   std::optional<bool> allowed = state->AnswerOf(100, std::chrono::seconds(5));
//
// Events are told apart by their process id: give each its own.
#ifndef KX_TESTS_SUPPORT_FAKE_ACCESS_NOTIFIER_H_
#define KX_TESTS_SUPPORT_FAKE_ACCESS_NOTIFIER_H_

#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/access_notifier.h"

namespace kx::testing {

class FakeAccessNotifier : public platform::AccessNotifier {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by mutex:
    std::deque<platform::AccessEvent> pending;
    std::multimap<int32_t, bool> answers;  // pid -> allowed
    std::vector<std::string> watched;
    std::vector<int32_t> ignored;  // the pids of events whose files were ignored
    int forgets = 0;
    bool woken = false;
    bool closed = false;

    void Push(platform::AccessEvent event) {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(event));
      changed.notify_all();
    }
    // The first answer for `pid`, waiting up to `timeout`; none when none came.
    std::optional<bool> AnswerOf(int32_t pid, std::chrono::milliseconds timeout) {
      std::unique_lock lock(mutex);
      if (!changed.wait_for(lock, timeout, [&] { return answers.count(pid) > 0; })) {
        return std::nullopt;
      }
      return answers.find(pid)->second;
    }
    size_t AnswerCount(int32_t pid) {
      std::lock_guard lock(mutex);
      return answers.count(pid);
    }
  };

  explicit FakeAccessNotifier(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~FakeAccessNotifier() override {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
  }

  // An event for the file at `path` (opened here, read-only).
  static platform::AccessEvent Event(const std::string& path, int32_t pid, bool asks) {
    platform::AccessEvent event;
    event.file = platform::FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    event.pid = pid;
    event.asks = asks;
    return event;
  }
  static platform::AccessEvent Asking(const std::string& path, int32_t pid) {
    return Event(path, pid, true);
  }

  std::string Watch(const std::string& path) override {
    std::lock_guard lock(state_->mutex);
    state_->watched.push_back(path);
    return path + " (fake)";
  }
  void Wait(std::vector<platform::AccessEvent>& events,
            std::chrono::milliseconds timeout) override {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, timeout,
                             [&] { return state_->woken || !state_->pending.empty(); });
    if (state_->woken) {
      state_->woken = false;
      return;
    }
    while (!state_->pending.empty()) {
      events.push_back(std::move(state_->pending.front()));
      state_->pending.pop_front();
    }
  }
  bool Answer(const platform::AccessEvent& event, bool allow) override {
    std::lock_guard lock(state_->mutex);
    state_->answers.emplace(event.pid, allow);
    state_->changed.notify_all();
    return true;
  }
  bool IgnoreUntilWritten(const platform::AccessEvent& event) override {
    std::lock_guard lock(state_->mutex);
    state_->ignored.push_back(event.pid);
    return true;
  }
  void ForgetIgnored() override {
    std::lock_guard lock(state_->mutex);
    ++state_->forgets;
    state_->ignored.clear();
  }
  void Wake() override {
    std::lock_guard lock(state_->mutex);
    state_->woken = true;
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kx::testing

#endif  // KX_TESTS_SUPPORT_FAKE_ACCESS_NOTIFIER_H_
