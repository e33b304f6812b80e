/*
 * Gives the host's wall clock as one shared, stateless object, built on the first call to
 * SystemClock.
 */
#include "platform/clock.h"

namespace kx::platform {
namespace {

class HostClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

const Clock& SystemClock() {
  static const HostClock clock;
  return clock;
}

}  // namespace kx::platform
