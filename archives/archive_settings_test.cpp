/*
 * Checks what ArchiveSettingsFrom makes of a missing section, a full one, and one bad value at a
 * time. Settings are parsed from text under the name "test.conf", which the error messages must
 * repeat. The last test narrows a thread's CPU affinity to see the default for max_walks follow
 * it.
 */
#include "archives/archive_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/settings.h"

namespace kx::archives {
namespace {

TEST(ArchiveSettings, DefaultsWithoutTheSection) {
  const ArchiveSettings s = ArchiveSettingsFrom(platform::Settings());
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.limits.max_depth, 17);
  EXPECT_EQ(s.limits.max_files, 10000u);
  EXPECT_EQ(s.limits.max_file_size, 100u << 20);
  EXPECT_EQ(s.limits.max_scan_size, 400u << 20);
  EXPECT_EQ(s.limits.max_ratio, 200u);
  EXPECT_TRUE(s.extensions.empty());
  // The exact default depends on the CPUs this process may use, so only the lower bound holds
  // everywhere.
  EXPECT_GE(s.max_walks, 1);
}

TEST(ArchiveSettings, ReadsEveryKey) {
  const auto settings = platform::Settings::Parse(
      "[archives]\nenabled = false\nmax_depth = 3\nmax_files = 50\nmax_file_size = 1000\n"
      "max_scan_size = 5000\nmax_ratio = 40\nextensions = .Zip, exe,,jar , zip\nmax_walks = 4\n",
      "test.conf");
  const ArchiveSettings s = ArchiveSettingsFrom(settings);
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.limits.max_depth, 3);
  EXPECT_EQ(s.limits.max_files, 50u);
  EXPECT_EQ(s.limits.max_file_size, 1000u);
  EXPECT_EQ(s.limits.max_scan_size, 5000u);
  EXPECT_EQ(s.limits.max_ratio, 40u);
  EXPECT_THAT(s.extensions, ::testing::ElementsAre("ZIP", "EXE", "JAR"));
  EXPECT_EQ(s.max_walks, 4);
}

// Each case breaks one key, so the key named in the message can only come from that line.
// 4294967296 is a well-formed number, refused for its size alone.
TEST(ArchiveSettings, MalformedValueNamesItsKey) {
  struct Case {
    const char* line;
    const char* key;
  };
  for (const Case& c :
       {Case{"enabled = maybe", "enabled"}, Case{"max_depth = 0", "max_depth"},
        Case{"max_files = many", "max_files"}, Case{"max_file_size = 4294967296", "max_file_size"},
        Case{"max_scan_size = -1", "max_scan_size"}, Case{"max_ratio = 0", "max_ratio"},
        Case{"max_walks = 0", "max_walks"}, Case{"extensions = zip, a/b", "extensions"},
        Case{"extensions = tar.gz", "extensions"}}) {
    SCOPED_TRACE(c.line);
    const auto settings =
        platform::Settings::Parse(std::string("[archives]\n") + c.line + "\n", "test.conf");
    try {
      ArchiveSettingsFrom(settings);
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string("[archives] ") + c.key));
      EXPECT_THAT(e.what(), ::testing::HasSubstr("test.conf"));
    }
  }
}

TEST(ArchiveSettings, DefaultWalksCountTheCpusOfTheAffinityMaskNotTheMachines) {
  // Affinity set with pid 0 belongs to the calling thread, so a thread of its own keeps the
  // narrowed mask away from later tests.
  std::thread pinned([] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    // Takes the first CPU already allowed, as CPU 0 may be outside the mask this process was
    // given.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(ArchiveSettingsFrom(platform::Settings()).max_walks, 1);
  });
  pinned.join();
}

}  // namespace
}  // namespace kx::archives
