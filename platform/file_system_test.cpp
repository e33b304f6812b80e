#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/error.h"
#include "tests/support/temp_dir.h"

namespace kx::platform {
namespace {

TEST(NativeFileSystem, StatListAndExistence) {
  testing::TempDir dir;
  dir.Write("a.rdi", "12345");
  dir.MakeDir("sub.rdi");
  auto fs = NewNativeFileSystem();
  EXPECT_TRUE(fs->FileExists(dir.path() + "/a.rdi"));
  EXPECT_FALSE(fs->FileExists(dir.path() + "/sub.rdi"));
  EXPECT_TRUE(fs->DirectoryExists(dir.path() + "/sub.rdi"));
  EXPECT_FALSE(fs->FileExists(dir.path() + "/none"));
  EXPECT_FALSE(fs->FileExists(""));

  auto entries = fs->ListDirectory(dir.path());
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a.rdi");
  EXPECT_EQ(entries[0].size, 5u);
  EXPECT_FALSE(entries[0].is_directory);
  EXPECT_TRUE(entries[1].is_directory);
  EXPECT_TRUE(fs->ListDirectory(dir.path() + "/none").empty());
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string target = dir.path() + "/data.bin";
  WriteFileAtomic(target, "old");
  WriteFileAtomic(target, std::string("new\0content", 11));
  EXPECT_EQ(ReadWholeFile(target), std::string("new\0content", 11));
  EXPECT_EQ(NewNativeFileSystem()->ListDirectory(dir.path()).size(), 1u);
  EXPECT_THROW(WriteFileAtomic(dir.path() + "/missing/x", "y"), FileError);
  EXPECT_FALSE(ReadWholeFile(dir.path() + "/missing/x"));
  // A named pipe without a writer is no data file: no wait, no content.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ReadWholeFile(dir.path() + "/fifo"));
  EXPECT_FALSE(ReadWholeFile("/dev/zero"));
}

TEST(WriteFileAtomic, KilledWriterLeavesOldOrNewFile) {
  testing::TempDir dir;
  const std::string target = dir.path() + "/data.bin";
  const std::string old_content(1 << 20, 'o');
  const std::string new_content(4 << 20, 'n');
  WriteFileAtomic(target, old_content);
  for (int delay_us : {0, 200, 2000, 20000}) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) WriteFileAtomic(target, new_content);
    }
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    const auto now = ReadWholeFile(target);
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now == old_content || *now == new_content) << "size " << now->size();
  }
}

}  // namespace
}  // namespace kx::platform
