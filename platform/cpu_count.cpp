/*
 * Lowers the number of CPUs in the thread's affinity mask to the lowest cgroup v2 quota that
 * applies. The quota side starts from the text of /proc/self/cgroup, walks from the cgroup named
 * there up to the root and parses each cpu.max it can read. The helpers return nullopt when they
 * learn nothing, so an unreadable file or odd text sets no bound and is no failure.
 */
#include "platform/cpu_count.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/file_system.h"

namespace kx::platform {
namespace {

constexpr char kCgroupRoot[] = "/sys/fs/cgroup";
constexpr char kOwnCgroup[] = "/proc/self/cgroup";
// cpu.max is one short line; /proc/self/cgroup a few.
constexpr uint64_t kMaxCgroupFileBytes = 64 * 1024;

// The digits must fill the whole text: an empty text, a sign, a space, trailing characters or a
// value beyond 64 bits give nullopt.
std::optional<uint64_t> ParseNumber(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The CPUs in the calling thread's affinity mask; nullopt when the kernel
// does not say. The mask is sized up until it holds every CPU the kernel
// knows of.
std::optional<unsigned> AffinityCount() {
  // The kernel answers EINVAL when the mask offered is smaller than its own, so that error alone
  // leads to a doubled mask.
  for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    const int rc = ::sched_getaffinity(0, size, set);
    const int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // Saved before CPU_FREE, which may change errno.
    const int err = errno;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? std::optional<unsigned>(count) : std::nullopt;
    if (err != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> CpuMaxLimit(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quota_text = cpu_max.substr(0, space);
  const auto period = ParseNumber(cpu_max.substr(space + 1));
  if (!period || *period == 0) return std::nullopt;
  if (quota_text == "max") return std::nullopt;
  const auto quota = ParseNumber(quota_text);
  if (!quota) return std::nullopt;
  // Rounds up: 150000 over 100000 is 249999 / 100000 = 2. A quota of 0 gives 99999 / 100000 = 0,
  // which the clamp lifts to 1.
  const uint64_t cpus = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::clamp<uint64_t>(cpus, 1, UINT32_MAX));
}

std::optional<unsigned> CgroupCpuLimit(const std::string& cgroup_root,
                                       std::string_view proc_cgroup) {
  // The v2 line is "0::/path"; v1 lines name their controllers.
  std::string_view path;
  bool found = false;
  while (!proc_cgroup.empty()) {
    const size_t end = std::min(proc_cgroup.find('\n'), proc_cgroup.size());
    const std::string_view line = proc_cgroup.substr(0, end);
    // A last line without a newline has end equal to the size; the min keeps the prefix from
    // running past it.
    proc_cgroup.remove_prefix(std::min(end + 1, proc_cgroup.size()));
    if (line.starts_with("0::")) {
      path = line.substr(3);
      found = true;
      break;
    }
  }
  if (!found || !path.starts_with('/')) return std::nullopt;
  // A limit anywhere above the cgroup bounds it too: the lowest counts.
  std::optional<unsigned> lowest;
  // "/a/b" goes to "/a", then "/": rfind gives 0 there, and the max of 1 keeps the slash that ends
  // the loop.
  for (std::string folder(path);;) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string file = cgroup_root + (folder == "/" ? "" : folder) + "/cpu.max";
    if (const auto text = ReadWholeFile(file, kMaxCgroupFileBytes)) {
      if (const auto limit = CpuMaxLimit(*text); limit && (!lowest || *limit < *lowest)) {
        lowest = limit;
      }
    }
    if (folder == "/") break;
    folder.resize(std::max<size_t>(folder.rfind('/'), 1));
  }
  return lowest;
}

unsigned UsableCpuCount() {
  unsigned count = AffinityCount().value_or(std::thread::hardware_concurrency());
  if (const auto own = ReadWholeFile(kOwnCgroup, kMaxCgroupFileBytes)) {
    if (const auto limit = CgroupCpuLimit(kCgroupRoot, *own)) count = std::min(count, *limit);
  }
  // hardware_concurrency() may return 0 when it cannot tell.
  return std::max(count, 1u);
}

}  // namespace kx::platform
