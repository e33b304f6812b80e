// Wall-clock time behind an interface, so that time-dependent behaviour
// (the rule reload's first minute, log time stamps) can be tested.
#ifndef KX_PLATFORM_CLOCK_H_
#define KX_PLATFORM_CLOCK_H_

#include <chrono>

namespace kx::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
};

// The host's clock; lives for the whole process, usable from any thread.
const Clock& SystemClock();

}  // namespace kx::platform

#endif  // KX_PLATFORM_CLOCK_H_
