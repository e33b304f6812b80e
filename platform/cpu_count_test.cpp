/*
 * Checks the CPU count at three levels: the real mask of a thread pinned to one CPU, cpu.max texts
 * alone, and a cgroup tree imitated with files in a temporary folder. The last two need no cgroup
 * set up on the host.
 */
#include "platform/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "tests/support/temp_dir.h"

namespace kx::platform {
namespace {

// `body` on a thread that may run on the first CPU of this one's mask only.
template <typename Body>
void OnOneCpu(Body body) {
  // Pid 0 means the calling thread, so the narrowed mask ends with this thread and the test's own
  // stays as it was. A failed ASSERT leaves the lambda only, and body is then not run.
  std::thread thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    body();
  });
  thread.join();
}

TEST(CpuCount, CountsOnlyTheCpusOfTheAffinityMask) {
  // Exact on any host: a quota can only lower the count, and it never goes below 1.
  OnOneCpu([] { EXPECT_EQ(UsableCpuCount(), 1u); });
  EXPECT_GE(UsableCpuCount(), 1u);
}

TEST(CpuCount, CpuMaxTexts) {
  struct Case {
    std::string_view text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"200000 100000\n", 2u},
      {"150000 100000", 2u},
      {"1000 100000\n", 1u},
      {"0 100000", 1u},
      {"100000", std::nullopt},
      {"x 100000", std::nullopt},
      {"5 0", std::nullopt},
      {"", std::nullopt},
      {"400000 100000 7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CpuMaxLimit(c.text), c.cpus);
  }
}

TEST(CpuCount, TheLowestQuotaOfTheCgroupAndItsParentsCounts) {
  testing::TempDir root;
  root.Write("a/cpu.max", "300000 100000\n");
  root.Write("a/b/cpu.max", "max 100000\n");
  root.Write("a/b/c/cpu.max", "max 100000\n");
  const std::string v2 = "0::/a/b/c\n";
  EXPECT_EQ(CgroupCpuLimit(root.path(), v2), 3u);
  // The nearer parent now sets 1.5 CPUs, rounded up to 2, below the 3 of "a".
  root.Write("a/b/cpu.max", "150000 100000\n");
  EXPECT_EQ(CgroupCpuLimit(root.path(), v2), 2u);
  // The root of a container's own hierarchy.
  root.Write("cpu.max", "100000 100000\n");
  EXPECT_EQ(CgroupCpuLimit(root.path(), "0::/\n"), 1u);
  EXPECT_EQ(CgroupCpuLimit(root.path(), "0::/a/b/c\n"), 1u);
  // cgroup v1 only, or a cgroup without limits.
  EXPECT_EQ(CgroupCpuLimit(root.path(), "4:cpu,cpuacct:/a\n"), std::nullopt);
  // The v1 line is passed over and the v2 path found, but no level has a cpu.max.
  testing::TempDir empty;
  EXPECT_EQ(CgroupCpuLimit(empty.path(), "12:pids:/x\n0::/x/y\n"), std::nullopt);
}

}  // namespace
}  // namespace kx::platform
