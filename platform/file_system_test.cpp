/*
 * Exercises the host-backed file system and the free helpers beside it against real files, links,
 * pipes and devices, mostly inside a scratch folder that the test makes for itself. The
 * atomic-write tests share one pattern: prepare a target of some kind, write through
 * WriteFileAtomic, then read content, mode or link text back and look for leftover temporary
 * files. One test forks a writer and kills it, and another changes the process umask for a moment,
 * so both touch state beyond their scratch folder.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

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
  // The host returns entries in no promised order, so sorting by name is what lets the checks
  // below use fixed positions: "a.rdi" first, "sub.rdi" second.
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a.rdi");
  EXPECT_EQ(entries[0].size, 5u);
  EXPECT_FALSE(entries[0].is_directory);
  EXPECT_TRUE(entries[1].is_directory);
  EXPECT_TRUE(fs->ListDirectory(dir.path() + "/none").empty());
}

// An empty listing stood for a folder that could not be listed, too.
TEST(NativeFileSystem, ListFolderTellsAFolderThatCannotBeListedFromAnEmptyOne) {
  testing::TempDir dir;
  dir.MakeDir("empty");
  dir.Write("file", "x");
  dir.Write("full/a", "1");
  auto fs = NewNativeFileSystem();
  // Starts with a leftover entry, so the empty result below shows that listing replaces the
  // vector's content rather than adding to it.
  std::vector<DirEntry> entries{DirEntry{"stale", false, 0}};
  EXPECT_EQ(fs->ListFolder(dir.path() + "/empty", entries), 0);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(fs->ListFolder(dir.path() + "/full", entries), 0);
  EXPECT_EQ(entries.size(), 1u);
  // The vector still holds the one entry of "full" here, so finding it empty afterwards proves
  // that a failure clears it too.
  EXPECT_EQ(fs->ListFolder(dir.path() + "/none", entries), ENOENT);
  EXPECT_TRUE(entries.empty());
  EXPECT_EQ(fs->ListFolder(dir.path() + "/file", entries), ENOTDIR);
  EXPECT_EQ(fs->ListFolder("", entries), ENOENT);
}

TEST(ExecutableFolder, HoldsTheRunningProgram) {
  const std::string folder = ExecutableFolder();
  ASSERT_TRUE(folder.ends_with("/")) << folder;
  // The short name is the program name without its folder; it can be appended directly because the
  // folder was just shown to end in "/".
  EXPECT_TRUE(NewNativeFileSystem()->FileExists(folder + program_invocation_short_name)) << folder;
}

TEST(PathInFolder, OneSlashBetween) {
  const struct {
    std::string_view folder, name, expected;
  } cases[] = {
      {"/srv/kx", "a.reg", "/srv/kx/a.reg"},
      {"/srv/kx/", "a.reg", "/srv/kx/a.reg"},
      {"/", "a.reg", "/a.reg"},
      {"", "a.reg", "a.reg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder));
    EXPECT_EQ(PathInFolder(c.folder, c.name), c.expected);
  }
}

TEST(WriteFileAtomic, ReplacesWholeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const std::string target = dir.path() + "/data.bin";
  WriteFileAtomic(target, "old");
  // The length is given because the text holds a zero byte: 3 + 1 + 7 = 11 bytes. Built from the
  // bare literal, the string would stop after "new".
  WriteFileAtomic(target, std::string("new\0content", 11));
  EXPECT_EQ(ReadWholeFile(target), std::string("new\0content", 11));
  // One entry means the target alone; a temporary file left by either write would make it two.
  EXPECT_EQ(NewNativeFileSystem()->ListDirectory(dir.path()).size(), 1u);
  EXPECT_THROW(WriteFileAtomic(dir.path() + "/missing/x", "y"), FileError);
  EXPECT_FALSE(ReadWholeFile(dir.path() + "/missing/x"));
  // A named pipe without a writer is no data file: no wait, no content.
  ASSERT_EQ(::mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ReadWholeFile(dir.path() + "/fifo"));
  // This device never reaches an end, so a reader that did not refuse it would not return.
  EXPECT_FALSE(ReadWholeFile("/dev/zero"));
}

TEST(WriteFileAtomic, KilledWriterLeavesOldOrNewFile) {
  testing::TempDir dir;
  const std::string target = dir.path() + "/data.bin";
  const std::string old_content(1 << 20, 'o');
  // Size and fill letter both differ from the old content, so a cut or mixed file equals neither.
  // The 4 MiB also stretch each write, giving the kill a chance to land inside one.
  const std::string new_content(4 << 20, 'n');
  WriteFileAtomic(target, old_content);
  // From a kill that may come before the child's first write to one that may come after several.
  // The target carries over between rounds, so later rounds may start from the new content.
  for (int delay_us : {0, 200, 2000, 20000}) {
    const pid_t child = ::fork();
    if (child == 0) {
      // Loops until killed, so the child never returns into the test runner.
      for (;;) WriteFileAtomic(target, new_content);
    }
    ::usleep(static_cast<useconds_t>(delay_us));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Read only after the child has been reaped, when nothing can still change the target.
    const auto now = ReadWholeFile(target);
    ASSERT_TRUE(now);
    EXPECT_TRUE(*now == old_content || *now == new_content) << "size " << now->size();
  }
}

// Every temporary file a write leaves behind in `folder`.
std::vector<std::string> Leftovers(const std::string& folder) {
  std::vector<std::string> names;
  for (const DirEntry& entry : NewNativeFileSystem()->ListDirectory(folder)) {
    // Temporary files are recognised by ".tmp" anywhere in the name, so this must stay in step
    // with how WriteFileAtomic names them.
    if (entry.name.find(".tmp") != std::string::npos) names.push_back(entry.name);
  }
  return names;
}

TEST(WriteFileAtomic, SymbolicLinkIsWrittenThroughNotReplaced) {
  testing::TempDir dir;
  const std::string real = dir.Write("real/data.bin", "old");
  const std::string links = dir.MakeDir("links");
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> chain;  // link name, what it holds
    std::string lands_in;                                    // relative to dir
  } cases[] = {
      {"absolute", {{"abs", real}}, "real/data.bin"},
      {"relative", {{"rel", "../real/data.bin"}}, "real/data.bin"},
      {"chain", {{"c2", "c1"}, {"c1", "../real/./data.bin"}}, "real/data.bin"},
      {"dangling", {{"new", "../real/new.bin"}}, "real/new.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, holds] : c.chain) {
      ASSERT_EQ(::symlink(holds.c_str(), (links + "/" + name).c_str()), 0);
    }
    // The write enters at the first link of the chain: "c2" leads to "c1", which leads to the real
    // file.
    const std::string link = links + "/" + c.chain.front().first;
    // Three cases land in the same file, so the case name in the content shows that this write
    // arrived, not an earlier one.
    const std::string content = std::string("written through ") + c.name;
    WriteFileAtomic(link, content);
    EXPECT_EQ(ReadWholeFile(dir.path() + "/" + c.lands_in), content);
    for (const auto& [name, holds] : c.chain) {
      std::error_code ec;
      EXPECT_TRUE(std::filesystem::is_symlink(links + "/" + name, ec)) << name;
      // Compares the stored link text, unresolved, so a link rewritten to another spelling of the
      // same target would fail.
      EXPECT_EQ(std::filesystem::read_symlink(links + "/" + name, ec), holds);
    }
    // Both folders are checked, since a temporary file could be left beside the link or beside the
    // real file.
    EXPECT_TRUE(Leftovers(links).empty());
    EXPECT_TRUE(Leftovers(dir.path() + "/real").empty());
  }
  // A link that leads back to itself is refused, not followed for ever.
  ASSERT_EQ(::symlink("loop", (links + "/loop").c_str()), 0);
  EXPECT_THROW(WriteFileAtomic(links + "/loop", "x"), FileError);
}

TEST(WriteFileAtomic, ModeAndOwnerOfTheTargetAreKept) {
  testing::TempDir dir;
  const std::string secret = dir.Write("secret.reg", "old");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string shared = dir.Write("shared.reg", "old");
  // Group write is a bit that a new file's 0644 lacks, so keeping it shows the mode was copied
  // from the old file.
  ASSERT_EQ(::chmod(shared.c_str(), 0664), 0);
  // Another owner can only be kept by root; anyone else keeps the mode.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(shared.c_str(), 4321, 8765), 0);
  }
  ASSERT_EQ(::symlink("secret.reg", (dir.path() + "/link").c_str()), 0);

  WriteFileAtomic(shared, "new");
  WriteFileAtomic(dir.path() + "/link", "new");
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  if (root) {
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
  }
  EXPECT_EQ(ReadWholeFile(shared), "new");

  // A new file gets what the umask leaves of 0644, as before.
  const mode_t old_mask = ::umask(027);
  // 027 takes group write and everything for others: 0644 becomes 0640. The umask belongs to the
  // whole process, hence the restore right after this one write.
  WriteFileAtomic(dir.path() + "/fresh", "x");
  ::umask(old_mask);
  ASSERT_EQ(::stat((dir.path() + "/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(WriteFileAtomic, DeviceOrPipeIsWrittenIntoNotReplaced) {
  testing::TempDir dir;
  // Through a link to a device: the link and the device stay.
  const std::string to_null = dir.path() + "/to-null";
  ASSERT_EQ(::symlink("/dev/null", to_null.c_str()), 0);
  WriteFileAtomic(to_null, "discarded");
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_symlink(to_null, ec));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null", ec));

  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end is open (so the write does not wait for a reader) and the
  // content fits in the pipe's buffer.
  const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(read_end, 0);
  // More than one 4096-byte read, so the loop below has to collect the content in pieces.
  const std::string content(10000, 'p');
  WriteFileAtomic(fifo, content);
  std::string got;
  char buffer[4096];
  // Ends on 0, when no writer holds the pipe, or on -1, when the non-blocking end finds it empty.
  for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) got.append(buffer, size_t(n));
  ::close(read_end);
  EXPECT_EQ(got, content);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo, ec));
  EXPECT_TRUE(Leftovers(dir.path()).empty());

  // A folder is neither replaced nor written into.
  EXPECT_THROW(WriteFileAtomic(dir.MakeDir("folder"), "x"), FileError);
}

}  // namespace
}  // namespace kx::platform
