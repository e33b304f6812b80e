/*
 * Runs the digest store against real LMDB files in temporary folders and checks that it either
 * gives the right MD5 or none. Most tests follow one path: fill a store, close it so that its
 * destructor commits, spoil the file or its options, then reopen it and look the entries up again.
 * Two kinds of versions feed it: those read by stat from real files, where the kernel's own times
 * matter, and made-up ones under a fixed file system identity, which give thousands of entries
 * without thousands of files. Entries are counted only after a flush or a reopen, because writes
 * and drops wait for the background commit.
 */
#include "digests/digest_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "digests/hex.h"
#include "tests/support/temp_dir.h"

namespace kx::digests {
namespace {

// Nanoseconds in a second, the unit of the version times.
constexpr int64_t kSecond = 1000000000;

// Takes the version from stat as the file is now, so calls before and after a change give the two
// versions to compare. A failed stat is an EXPECT, since ASSERT cannot be used in a function that
// returns a value.
FileVersion VersionOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  FileVersion v;
  v.device = st.st_dev;
  v.inode = st.st_ino;
  v.size = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds are joined into one 64-bit count: 5 s and 7 ns give 5000000007.
  v.mtime_ns = st.st_mtim.tv_sec * kSecond + st.st_mtim.tv_nsec;
  v.ctime_ns = st.st_ctim.tv_sec * kSecond + st.st_ctim.tv_nsec;
  return v;
}

// A read start ten seconds after the last change, well past the default settle of two seconds, so
// that Remember stores the version.
int64_t Later(const FileVersion& v) { return std::max(v.mtime_ns, v.ctime_ns) + 10 * kSecond; }

// Leaves file_system_id unset, so real files are keyed by the host's identity. The machine id is
// fixed, so that reopening does not depend on the host having one.
DigestStoreOptions OptionsAt(const std::string& path) {
  DigestStoreOptions options;
  options.path = path;
  options.max_bytes = 4 << 20;
  options.commit_every = std::chrono::milliseconds(5);
  options.machine_id = "machine-a";
  return options;
}

// Overwrites the caller's warning on each call, also with an empty one, so one string can serve
// several opens in a row.
std::unique_ptr<DigestStore> OpenOk(const DigestStoreOptions& options,
                                    std::string* warning = nullptr) {
  std::string warned, error;
  auto store = DigestStore::Open(options, warned, error);
  EXPECT_TRUE(store) << error;
  if (warning != nullptr) *warning = warned;
  return store;
}

// A file of a fake file system ("t"): versions made up, no file behind them.
FileVersion Made(uint64_t i) {
  // The inode differs for each i, which makes each an entry of its own. Made(2) has inode 1002,
  // size 6 and a modification time 2 ns past the full second.
  return FileVersion{7, 1000 + i, i * 3, int64_t{1600000000} * kSecond + static_cast<int64_t>(i),
                     int64_t{1600000001} * kSecond};
}
Md5Digest DigestOfMade(uint64_t i) { return DigestStringMD5("content " + std::to_string(i)); }

// The identity is the same for every path and device, so made-up versions find their entries again
// after a reopen.
DigestStoreOptions FakeOptionsAt(const std::string& path) {
  DigestStoreOptions options = OptionsAt(path);
  options.file_system_id = [](const std::string&, uint64_t) { return std::string("t"); };
  return options;
}

void FillMade(DigestStore& store, uint64_t from, uint64_t to) {
  for (uint64_t i = from; i < to; ++i) {
    // One path serves all entries because the key comes from the inode, not the path. The read
    // starts ten seconds after the change time, so each version counts as settled.
    store.Remember("/x", Made(i), DigestOfMade(i), Made(i).ctime_ns + 10 * kSecond);
  }
}

// Every entry found is the right one; how many were found.
uint64_t CheckMade(DigestStore& store, uint64_t count) {
  uint64_t found = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (const auto md5 = store.Find("/x", Made(i))) {
      EXPECT_EQ(DigestToHex(*md5), DigestToHex(DigestOfMade(i))) << i;
      ++found;
    }
  }
  return found;
}

// What happens to a file after its digest was stored, and whether the
// store still answers for the file as it is then.
TEST(DigestStore, TrustsOnlyTheVersionStored) {
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
    bool settled;  // stored with a read begun long after the last change
    bool found;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, true, true},
      {"changed size", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
       true, false},
      {"changed mtime",
       [](const std::string& p) {
         // UTIME_OMIT leaves the access time alone; only the modification time moves, and the size
         // stays as it was.
         const timespec times[2] = {{0, UTIME_OMIT}, {1234567, 89}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       true, false},
      {"changed ctime", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0640), 0); }, true,
       false},
      {"deleted and created again",
       [](const std::string& p) {
         // Taken before the removal, so that the old modification time can be put back below. With
         // equal bytes and equal size too, the change time is what gives the new file away if the
         // inode is reused.
         const auto old = VersionOf(p);
         std::remove(p.c_str());
         std::ofstream(p) << "same bytes";
         // Same inode or not, the ctime is a new one.
         const timespec times[2] = {{0, UTIME_OMIT},
                                    {old.mtime_ns / kSecond, old.mtime_ns % kSecond}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       true, false},
      {"changed within two seconds of the read", [](const std::string&) {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string file = dir.Write("f", "same bytes");
    const FileVersion stored = VersionOf(file);
    const Md5Digest md5 = DigestStringMD5("same bytes");
    {
      auto store = OpenOk(OptionsAt(dir.path() + "/store"));
      // The unsettled case begins its read one second after the change, inside the two-second
      // settle, so nothing is stored and the count below is 0.
      const int64_t read_start = c.settled ? Later(stored) : stored.ctime_ns + kSecond;
      store->Remember(file, stored, md5, read_start);
      store->Flush();
      EXPECT_EQ(store->entries(), c.settled ? 1u : 0u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));  // a new ctime tick
    c.change(file);
    // After a restart: the store is all that remembers.
    auto store = OpenOk(OptionsAt(dir.path() + "/store"));
    const std::optional<Md5Digest> found = store->Find(file, VersionOf(file));
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(DigestToHex(*found), DigestToHex(md5));
    }
    // Find only marks the stale entry for dropping; the flush commits that before the entries are
    // counted.
    store->Flush();
    // An entry of another version of the same inode is dropped; one of an
    // inode no longer in use (created again elsewhere) can never match.
    if (VersionOf(file).inode == stored.inode) {
      EXPECT_EQ(store->entries(), c.found ? 1u : 0u) << "an entry of another version is dropped";
      // The old version is never answered again, even when asked for.
      if (!c.found) {
        EXPECT_FALSE(store->Find(file, stored));
      }
    }
  }
}

TEST(DigestStore, IsTheServicesOwnFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/store";
  {
    auto store = OpenOk(FakeOptionsAt(path));
    FillMade(*store, 0, 10);
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A store that is not the service's own, not of this machine or format, or
// damaged is set aside with one warning and a new, empty one started.
TEST(DigestStore, SetsAsideAForeignOrDamagedStore) {
  const struct {
    const char* name;
    std::function<void(const std::string&, DigestStoreOptions&)> spoil;
    const char* reason;
  } cases[] = {
      {"copied from another machine",
       [](const std::string&, DigestStoreOptions& o) { o.machine_id = "machine-b"; },
       "made on another machine"},
      {"overwritten with other bytes",
       [](const std::string& p, DigestStoreOptions&) {
         std::ofstream(p, std::ios::trunc) << std::string(20000, 'x');
       },
       "unreadable"},
      {"cut short after the first page",
       [](const std::string& p, DigestStoreOptions&) {
         // LMDB keeps two meta pages at the start of its file; one page leaves only the first, and
         // the open itself fails.
         ASSERT_EQ(::truncate(p.c_str(), ::sysconf(_SC_PAGESIZE)), 0);
       },
       "unreadable"},
      {"cut short of its pages",
       [](const std::string& p, DigestStoreOptions&) {
         // Both meta pages survive here, so LMDB can open the file, and it takes a comparison of
         // the file's length with its pages to notice the loss.
         ASSERT_EQ(::truncate(p.c_str(), 3 * ::sysconf(_SC_PAGESIZE)), 0);
       },
       "damaged: shorter than its pages"},
      {"writable by others",
       [](const std::string& p, DigestStoreOptions&) { ASSERT_EQ(::chmod(p.c_str(), 0666), 0); },
       "writable by others"},
      {"not a regular file",
       [](const std::string& p, DigestStoreOptions&) {
         // The store behind the link is intact; only the kind of file at the path has changed.
         std::filesystem::rename(p, p + ".real");
         std::filesystem::create_symlink(p + ".real", p);
       },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = dir.path() + "/store";
    DigestStoreOptions options = FakeOptionsAt(path);
    {
      auto store = OpenOk(options);
      // Enough entries for the file to reach well past the three pages that one case leaves.
      FillMade(*store, 0, 3000);
    }
    c.spoil(path, options);
    std::string warning;
    auto store = OpenOk(options, &warning);
    ASSERT_TRUE(store);
    EXPECT_NE(warning.find(c.reason), std::string::npos) << warning;
    EXPECT_NE(warning.find("set aside as " + path + ".aside"), std::string::npos) << warning;
    EXPECT_EQ(store->entries(), 0u);
    EXPECT_EQ(CheckMade(*store, 10), 0u);
    // The new one works, and is not set aside again.
    FillMade(*store, 0, 10);
    // Closed before the reopen, which commits the ten entries and keeps one LMDB file from being
    // open twice in the same process.
    store.reset();
    store = OpenOk(options, &warning);
    EXPECT_EQ(warning, "");
    EXPECT_EQ(CheckMade(*store, 10), 10u);
  }
}

TEST(DigestStore, SetsAsideAStoreOfAnotherUser) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/store";
  { auto store = OpenOk(FakeOptionsAt(path)); }
  if (::geteuid() != 0 || ::chown(path.c_str(), 4242, 4242) != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  std::string warning;
  auto store = OpenOk(FakeOptionsAt(path), &warning);
  EXPECT_NE(warning.find("owned by user 4242"), std::string::npos) << warning;
}

// Cut at any page, a store is set aside or gives right digests only.
TEST(DigestStore, TruncatedAtEveryPageNeverGivesAWrongDigest) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/store";
  constexpr uint64_t kCount = 3000;
  {
    auto store = OpenOk(FakeOptionsAt(path));
    FillMade(*store, 0, kCount);
  }
  const auto size = std::filesystem::file_size(path);
  const auto page = static_cast<uintmax_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_GT(size / page, 10u);
  // Starts with an empty file and ends with just the last page missing: a file of 40 pages is cut
  // to 0 up to 39.
  for (uintmax_t pages = 0; pages * page < size; ++pages) {
    SCOPED_TRACE(pages);
    const std::string cut = dir.path() + "/cut" + std::to_string(pages);
    std::filesystem::copy_file(path, cut);
    ASSERT_EQ(::truncate(cut.c_str(), static_cast<off_t>(pages * page)), 0);
    auto store = OpenOk(FakeOptionsAt(cut));
    // The count is ignored, as a cut store may keep any number of entries; the check is the digest
    // comparison inside CheckMade.
    CheckMade(*store, kCount);
  }
}

TEST(DigestStore, EmptiesItselfWhenFull) {
  testing::TempDir dir;
  DigestStoreOptions options = FakeOptionsAt(dir.path() + "/store");
  // One MiB shared by 40000 entries is about 26 bytes each, less than an MD5 and two 64-bit times
  // take, so the store must fill up.
  options.max_bytes = 1 << 20;
  std::string warned;
  // The string is declared before the store and so outlives it, since closing the store can still
  // commit and warn.
  options.warn = [&](std::string_view line) { warned += std::string(line) + "\n"; };
  auto store = OpenOk(options);
  FillMade(*store, 0, 40000);
  store->Flush();
  EXPECT_NE(warned.find("digest_store_max_mb"), std::string::npos) << warned;
  EXPECT_LE(std::filesystem::file_size(dir.path() + "/store"), 1u << 20);
  EXPECT_GT(store->entries(), 0u) << warned;
  CheckMade(*store, 40000);
}

// Killed while it commits, the store keeps what it committed and answers
// right for it.
TEST(DigestStore, KilledDuringCommitsKeepsRightDigests) {
  for (const int delay_ms : {5, 30, 120}) {
    SCOPED_TRACE(delay_ms);
    testing::TempDir dir;
    const std::string path = dir.path() + "/store";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string warning, error;
      // Opened in the child, after the fork, because an LMDB environment must not be carried
      // across one.
      auto store = DigestStore::Open(FakeOptionsAt(path), warning, error);
      if (!store) ::_exit(1);
      for (uint64_t i = 0;; ++i) {
        // Ranges of 100 wrap at 50000: i = 499 writes 49900 to 49999 and i = 500 starts again at
        // 0, so the loop runs until the kill without leaving the range checked below.
        FillMade(*store, (i * 100) % 50000, (i * 100) % 50000 + 100);
        if (i % 7 == 0) store->Flush();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    // The child is reaped before the reopen, so it no longer holds the store or its locks.
    int status = 0;
    ::waitpid(child, &status, 0);
    std::string warning;
    auto store = OpenOk(FakeOptionsAt(path), &warning);
    EXPECT_EQ(warning, "");
    // Equal counts mean that each committed entry is found under its own version, however many
    // there were at the kill.
    EXPECT_EQ(CheckMade(*store, 50000), store->entries());
  }
}

TEST(DigestStore, RefusesAFolderItCannotUse) {
  std::string warning, error;
  DigestStoreOptions options = OptionsAt("/nonexistent-folder/store");
  EXPECT_FALSE(DigestStore::Open(options, warning, error));
  EXPECT_EQ(error,
            "digest store /nonexistent-folder/store: its folder /nonexistent-folder/ does not "
            "exist: create it for the service's user, or unset [service] digest_store");
}

}  // namespace
}  // namespace kx::digests
