// A clock that stands still until a test moves it.
#ifndef KX_TESTS_SUPPORT_FAKE_CLOCK_H_
#define KX_TESTS_SUPPORT_FAKE_CLOCK_H_

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace kx::testing {

// Holds the current time as one atomic tick count, which Now reads and Advance adds to, so threads
// may read while a test moves it.
class FakeClock final : public platform::Clock {
 public:
  // The default start is 14600 days after the epoch, 22 December 2009.
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 40)))
      : now_(start.time_since_epoch().count()) {}
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now_.load()));
  }
  void Advance(std::chrono::system_clock::duration by) { now_ += by.count(); }

 private:
  std::atomic<std::chrono::system_clock::rep> now_;
};

}  // namespace kx::testing

#endif  // KX_TESTS_SUPPORT_FAKE_CLOCK_H_
