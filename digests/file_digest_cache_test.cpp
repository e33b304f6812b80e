#include "digests/file_digest_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "digests/hex.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/temp_dir.h"

namespace kx::digests {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

// File times come from a clock that ticks every few milliseconds: waiting
// longer than a tick before a change makes sure the change gets new times.
void NextTimestampTick() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

TEST(FileDigestCache, AgreesWithDigestFileMD5) {
  testing::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big(200 * 1024 + 17, '\0');  // several read pieces
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  const struct {
    std::string path;
    bool complete;
  } cases[] = {
      {dir.Write("abc", "abc"), true},
      {dir.Write("big", big), true},
      {dir.Write("empty", ""), true},
      {dir.path() + "/missing", false},
      {dir.path(), false},  // a folder digests as empty
      {fifo, false},        // and so does a FIFO, without waiting for a writer
  };
  FileDigestCache cache(16, nanoseconds(0));
  for (int pass = 0; pass < 2; ++pass) {  // the second from the cache
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + " pass " + std::to_string(pass));
      const FileMd5 digest = cache.Digest(c.path);
      const FileMd5 direct = DigestFile(c.path);
      EXPECT_EQ(DigestToHex(digest.md5), DigestToHex(direct.md5));
      EXPECT_EQ(digest.unreadable, direct.unreadable);
      EXPECT_EQ(digest.complete, c.complete);
    }
  }
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.file_reads(), 3u);  // each regular file once
  EXPECT_EQ(cache.Digest(dir.path() + "/big").size, big.size());
}

// A reader that wants a small file's bytes gets exactly those the digest
// is of, from a read made now: not from the cache, not of a larger file,
// not of a read that failed.
TEST(FileDigestCache, KeepsTheBytesOfASmallFileReadNow) {
  testing::TempDir dir;
  std::string three_pieces(3 * 64 * 1024 + 5, '\0');
  for (size_t i = 0; i < three_pieces.size(); ++i) three_pieces[i] = static_cast<char>(i % 253);
  const std::string small = dir.Write("small", three_pieces);
  const std::string large = dir.Write("large", three_pieces + "x");
  FileDigestCache cache(16, nanoseconds(0));
  KeptBytes kept;
  kept.up_to = three_pieces.size();

  const FileMd5 first = cache.Digest(small, nullptr, &kept);
  EXPECT_TRUE(kept.kept);
  EXPECT_EQ(kept.Bytes(), three_pieces);
  EXPECT_EQ(DigestStringMD5(kept.Bytes()), first.md5);

  cache.Digest(small, nullptr, &kept);  // from the cache: nothing read
  EXPECT_FALSE(kept.kept);
  cache.Digest(large, nullptr, &kept);
  EXPECT_FALSE(kept.kept);
  cache.Digest(dir.path() + "/missing", nullptr, &kept);
  EXPECT_FALSE(kept.kept);
  cache.Digest(dir.path(), nullptr, &kept);
  EXPECT_FALSE(kept.kept);
}

// Larger files are kept while the shared budget has a slab free, which
// each reader holds until it lets the bytes go.
TEST(FileDigestCache, KeepsLargerFilesWhileTheBudgetHasRoom) {
  testing::TempDir dir;
  const std::string a = dir.Write("a", std::string(3000, 'a'));
  const std::string b = dir.Write("b", std::string(2000, 'b'));
  FileDigestCache cache(0, nanoseconds(0));  // every digest a read
  KeepBudget budget(6000, 3000);             // two slabs
  const auto reader = [&] {
    auto kept = std::make_unique<KeptBytes>();
    kept->up_to = 100;
    kept->budget_up_to = 3000;
    kept->budget = &budget;
    return kept;
  };
  auto first = reader();
  cache.Digest(a, nullptr, first.get());
  EXPECT_TRUE(first->kept);
  EXPECT_EQ(first->Bytes(), std::string(3000, 'a'));
  auto second = reader();
  cache.Digest(b, nullptr, second.get());
  EXPECT_TRUE(second->kept);
  EXPECT_EQ(second->Bytes(), std::string(2000, 'b'));
  EXPECT_EQ(budget.left(), 0u);
  auto third = reader();
  cache.Digest(b, nullptr, third.get());
  EXPECT_FALSE(third->kept);  // no slab free
  // Reading again lets the earlier bytes go first, and takes their slab.
  cache.Digest(b, nullptr, first.get());
  EXPECT_TRUE(first->kept);
  EXPECT_EQ(first->Bytes(), std::string(2000, 'b'));
  EXPECT_EQ(budget.left(), 0u);
  second->Release();
  EXPECT_EQ(budget.left(), 3000u);
  cache.Digest(dir.Write("c", std::string(3001, 'c')), nullptr, third.get());
  EXPECT_FALSE(third->kept);  // over budget_up_to
  first.reset();
  EXPECT_EQ(budget.left(), 6000u);
}

TEST(FileDigestCache, NoteLivesAndDiesWithItsVersion) {
  testing::TempDir dir;
  const std::string path = dir.Write("f", "first");
  FileDigestCache cache(16, nanoseconds(0));
  const Md5Digest note = DigestStringMD5("clean under these rules");
  const FileMd5 digest = cache.Digest(path);
  EXPECT_FALSE(cache.NoteOf(digest));
  cache.SetNote(path, digest, note);
  EXPECT_EQ(cache.NoteOf(cache.Digest(path)), note);
  // Rewritten: the old note must not answer for the new bytes, whichever
  // digest asks.
  for (struct stat before{}, now{}; ::stat(path.c_str(), &before) == 0;) {
    dir.Write("f", "FIRST");
    ::stat(path.c_str(), &now);
    if (now.st_ctim.tv_nsec != before.st_ctim.tv_nsec ||
        now.st_ctim.tv_sec != before.st_ctim.tv_sec) {
      break;
    }
  }
  const FileMd5 again = cache.Digest(path);
  EXPECT_FALSE(cache.NoteOf(again));
  EXPECT_FALSE(cache.NoteOf(digest));
  cache.SetNote(path, digest, note);  // for a version no longer remembered: dropped
  EXPECT_FALSE(cache.NoteOf(again));
  // A version that is not remembered takes no note.
  FileDigestCache unsettled(16, std::chrono::hours(1));
  const FileMd5 fresh = unsettled.Digest(path);
  unsettled.SetNote(path, fresh, note);
  EXPECT_FALSE(unsettled.NoteOf(fresh));
}

TEST(FileDigestCache, ReadsAgainWhenTheVersionChanges) {
  testing::TempDir dir;
  const std::string path = dir.Write("f", "first");
  const std::string copy = dir.Write("copy", "first, longer");  // what "f" holds last
  FileDigestCache cache(16, nanoseconds(0));
  cache.Digest(path);

  auto set_mtime = [&](const std::string& p, time_t seconds) {
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  };
  const struct {
    const char* change;
    std::function<void()> apply;
  } changes[] = {
      // Same size, the modification time put back: only the change time
      // tells the versions apart.
      {"content",
       [&] {
         dir.Write("f", "FIRST");
         set_mtime(path, 1000000);
       }},
      {"size", [&] { dir.Write("f", "first, longer"); }},
      {"modification time", [&] { set_mtime(path, 2000000); }},
      {"change time only", [&] { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }},
      {"inode",
       [&] {
         set_mtime(copy, 2000000);
         ASSERT_EQ(std::rename(copy.c_str(), path.c_str()), 0);
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    const uint64_t reads = cache.file_reads();
    NextTimestampTick();
    c.apply();
    EXPECT_EQ(DigestToHex(cache.Digest(path).md5), DigestToHex(DigestFileMD5(path)));
    EXPECT_EQ(cache.file_reads(), reads + 1);
    cache.Digest(path);  // unchanged since: no read
    EXPECT_EQ(cache.file_reads(), reads + 1);
    // The old version is dropped, not kept beside the new one (a rename
    // over the file leaves the old inode's, which nothing names now, to
    // age out).
    EXPECT_EQ(cache.size(), std::string(c.change) == "inode" ? 2u : 1u);
  }
}

TEST(FileDigestCache, RemembersOnlySettledFilesAndUpToItsCapacity) {
  testing::TempDir dir;
  const std::string a = dir.Write("a", "a"), b = dir.Write("b", "b"), c = dir.Write("c", "c");

  // Written just now: digested every time until its times are old enough.
  FileDigestCache unsettled(16, hours(1));
  EXPECT_TRUE(unsettled.Digest(a).complete);
  unsettled.Digest(a);
  EXPECT_EQ(unsettled.file_reads(), 2u);
  EXPECT_EQ(unsettled.size(), 0u);

  FileDigestCache off(0, nanoseconds(0));
  off.Digest(a);
  off.Digest(a);
  EXPECT_EQ(off.file_reads(), 2u);

  // The least recently used goes first.
  FileDigestCache two(2, nanoseconds(0));
  for (const std::string* p : {&a, &b, &a, &c}) two.Digest(*p);  // b goes
  EXPECT_EQ(two.file_reads(), 3u);
  two.Digest(a);
  EXPECT_EQ(two.file_reads(), 3u);
  two.Digest(b);
  EXPECT_EQ(two.file_reads(), 4u);
  EXPECT_EQ(two.size(), 2u);
}

// A read that fails, at the open or half way, gives no digest and the
// system's reason; it is never remembered, so the file is read again (and
// then remembered) once it can be.
TEST(FileDigestCache, FailedReadIsUnreadableAndNotRemembered) {
  std::string content(200 * 1024 + 3, '\0');  // several read pieces
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 97);
  const std::string path = "/srv/files/setup.exe";
  const std::string empty_md5 = DigestToHex(DigestStringMD5(""));
  const struct {
    const char* fault;
    std::function<void(testing::FakeFileSystem&)> inject;
    std::string unreadable;
  } cases[] = {
      {"open refused", [&](auto& fs) { fs.FailOpen(path, EACCES); }, "Permission denied"},
      {"first read fails", [&](auto& fs) { fs.FailReadAfter(path, 0); }, "Input/output error"},
      {"read fails half way", [&](auto& fs) { fs.FailReadAfter(path, 100 * 1024 + 1); },
       "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    testing::FakeFileSystem fs;
    fs.AddFile(path, content);
    FileDigestCache cache(fs, 8, nanoseconds(0));
    c.inject(fs);
    const FileMd5 failed = cache.Digest(path);
    EXPECT_EQ(failed.unreadable, c.unreadable);
    EXPECT_FALSE(failed.complete);
    EXPECT_EQ(DigestToHex(failed.md5), empty_md5);
    EXPECT_EQ(cache.size(), 0u);

    fs.ClearFaults();
    const uint64_t reads = cache.file_reads();
    for (int round = 0; round < 2; ++round) {  // read, then from the cache
      const FileMd5 digest = cache.Digest(path);
      EXPECT_TRUE(digest.unreadable.empty()) << digest.unreadable;
      EXPECT_EQ(digest.md5, DigestStringMD5(content));
      EXPECT_EQ(digest.size, content.size());
    }
    EXPECT_EQ(cache.file_reads(), reads + 1);
  }
}

}  // namespace
}  // namespace kx::digests

namespace kx::digests {
namespace {

std::shared_ptr<DigestStore> StoreAt(const std::string& path) {
  DigestStoreOptions options;
  options.path = path;
  options.settle = std::chrono::nanoseconds(0);
  std::string warning, error;
  std::shared_ptr<DigestStore> store = DigestStore::Open(options, warning, error);
  EXPECT_TRUE(store) << error;
  return store;
}

// Behind the memory, the store: a new cache (a restarted service) finds the
// digests there without reading the files, unless they changed.
TEST(FileDigestCache, FindsInItsStoreWhatAnEarlierCacheRead) {
  testing::TempDir dir;
  const std::string a = dir.Write("a", "alpha"), b = dir.Write("b", "beta");
  for (const size_t capacity : {size_t{16}, size_t{0}}) {
    SCOPED_TRACE(capacity);
    const std::string store_path = dir.path() + "/store" + std::to_string(capacity);
    {
      FileDigestCache first(HostFiles(), capacity, nanoseconds(0), StoreAt(store_path));
      first.Digest(a);
      first.Digest(b);
      EXPECT_EQ(first.file_reads(), 2u);
    }
    NextTimestampTick();
    std::ofstream(b, std::ios::app) << "!";
    FileDigestCache second(HostFiles(), capacity, nanoseconds(0), StoreAt(store_path));
    for (int pass = 0; pass < 2; ++pass) {
      EXPECT_EQ(DigestToHex(second.Digest(a).md5), DigestToHex(DigestFile(a).md5));
      EXPECT_EQ(DigestToHex(second.Digest(b).md5), DigestToHex(DigestFile(b).md5));
    }
    // b changed: read once, then from memory (or, with no memory, from the
    // store once its entry is committed); a never.
    EXPECT_GE(second.file_reads(), 1u);
    EXPECT_LE(second.file_reads(), capacity > 0 ? 1u : 2u);
    EXPECT_GE(second.store_finds(), capacity > 0 ? 1u : 2u);
  }
}

// A note outlives a restart with its version in the store, and dies with it.
TEST(FileDigestCache, NoteComesBackFromTheStoreForItsVersionOnly) {
  testing::TempDir dir;
  const std::string a = dir.Write("a", "alpha"), b = dir.Write("b", "beta");
  const std::string store_path = dir.path() + "/store";
  const Md5Digest note = DigestStringMD5("clean under these rules");
  {
    FileDigestCache first(HostFiles(), 16, nanoseconds(0), StoreAt(store_path));
    first.SetNote(a, first.Digest(a), note);
    first.SetNote(b, first.Digest(b), note);
  }
  NextTimestampTick();
  std::ofstream(b, std::ios::app) << "!";
  FileDigestCache second(HostFiles(), 16, nanoseconds(0), StoreAt(store_path));
  EXPECT_EQ(second.NoteOf(second.Digest(a)), note);
  EXPECT_FALSE(second.NoteOf(second.Digest(b)));
  EXPECT_EQ(second.file_reads(), 1u);
}

}  // namespace
}  // namespace kx::digests
