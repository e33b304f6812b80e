// How many CPUs the process may use: the count every default that is "the
// machine's cores" comes from.
#ifndef KX_PLATFORM_CPU_COUNT_H_
#define KX_PLATFORM_CPU_COUNT_H_

#include <optional>
#include <string>
#include <string_view>

namespace kx::platform {

// The CPUs the calling thread may run on (its affinity mask, as taskset or
// a unit's CPUAffinity= set it), lowered to the CPU quota of its cgroup
// where one is set (cgroup v2 cpu.max of its cgroup or of any parent, as a
// container's or a unit's CPUQuota= sets it; rounded up). At least 1. Reads
// the mask and a few small files on every call, so that a change made while
// the process runs counts: call it when a default is settled, not per file.
// Safe from any thread.
unsigned UsableCpuCount();

// The CPUs a cgroup v2 cpu.max text allows: "max 100000" none (nullopt),
// "150000 100000" (quota and period in microseconds) 2, rounded up and at
// least 1. nullopt for a text that does not parse.
std::optional<unsigned> CpuMaxLimit(std::string_view cpu_max);

// The lowest limit of the cgroup v2 hierarchy mounted at `cgroup_root` for
// the process whose /proc/<pid>/cgroup text is `proc_cgroup`: cpu.max of its
// cgroup and of every parent up to the root, as far as they exist. nullopt
// when no level sets one (or the process is in no v2 cgroup).
std::optional<unsigned> CgroupCpuLimit(const std::string& cgroup_root,
                                       std::string_view proc_cgroup);

}  // namespace kx::platform

#endif  // KX_PLATFORM_CPU_COUNT_H_
