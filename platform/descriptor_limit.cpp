#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>

namespace kx::platform {

DescriptorLimit RaiseDescriptorLimit() {
  DescriptorLimit result;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    result.error = errno;
    return result;
  }
  // Only where they differ: a sandbox may forbid the call (systemd's
  // @resources filter), and a unit that sets LimitNOFILE needs none.
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    } else {
      result.error = errno;
    }
  }
  result.soft = limit.rlim_cur;
  result.hard = limit.rlim_max;
  return result;
}

}  // namespace kx::platform
