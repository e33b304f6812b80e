// The process's limit on open descriptors (RLIMIT_NOFILE). Each connection
// the service serves holds descriptors (its socket, its thread's wait, the
// file it scans), and the soft limit a service manager gives by default
// (1,024 under systemd) is far below what max_connections asks for.
#ifndef KX_PLATFORM_DESCRIPTOR_LIMIT_H_
#define KX_PLATFORM_DESCRIPTOR_LIMIT_H_

#include <cstdint>

namespace kx::platform {

struct DescriptorLimit {
  uint64_t soft = 0;  // descriptors the process may hold now
  uint64_t hard = 0;  // the most the soft limit may be raised to
  // errno of a raise that failed (a sandbox that forbids it); 0 when none
  // failed.
  int error = 0;
};

// Raises the soft limit to the hard one (where they differ) and returns
// them as they are then. Never throws.
DescriptorLimit RaiseDescriptorLimit();

}  // namespace kx::platform

#endif  // KX_PLATFORM_DESCRIPTOR_LIMIT_H_
