#include "advcheck/file_facts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "digests/digests.h"
#include "tests/support/temp_dir.h"

namespace kx::advcheck {
namespace {

// Moves the file's modification time, so that a rewrite of the same size
// within the file system's time granularity still counts as a change.
void SetMtime(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Keeps every version, however recent: the tests below write their files
// just before they look.
constexpr std::chrono::nanoseconds kKeepFresh{0};

class FileFactsTest : public ::testing::Test {
 protected:
  kx::testing::TempDir dir_;
};

TEST_F(FileFactsTest, ManyQuestionsOneRead) {
  const std::string content = "The quick brown fox jumps over the lazy dog";
  const std::string path = dir_.Write("fox.txt", content);
  FileFactsCache cache(kFileFactsEntries, kMaxContentBytes, kContentBudgetBytes, kKeepFresh);
  for (int call = 0; call < 50; ++call) {
    auto file = cache.Open(path);
    ASSERT_TRUE(file);
    EXPECT_EQ(digests::DigestToHex(*file->Md5()), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(file->Crc32(), 0x414FA339u);
    EXPECT_EQ(file->RangeMd5(4, 5), digests::DigestStringMD5("quick"));
    EXPECT_EQ(file->Content()->bytes(), content);
    EXPECT_FALSE(file->RangeMd5(40, 4));  // beyond the end
  }
  EXPECT_EQ(cache.file_reads(), 1u);
}

TEST_F(FileFactsTest, ConcurrentChecksShareOneRead) {
  const std::string content(100000, 'z');
  const std::string path = dir_.Write("shared.bin", content);
  FileFactsCache cache(kFileFactsEntries, kMaxContentBytes, kContentBudgetBytes, kKeepFresh);
  const digests::Md5Digest expected = digests::DigestStringMD5(content);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int call = 0; call < 200; ++call) {
        auto file = cache.Open(path);
        const bool ok = (call + t) % 2 == 0 ? file->Md5() == expected
                                            : file->Content()->bytes().size() == content.size();
        if (!ok) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(cache.file_reads(), 1u);
}

TEST_F(FileFactsTest, ChangedFileIsReadAgain) {
  const std::string path = dir_.Write("f.bin", "first");
  SetMtime(path, 1'000'000);
  FileFactsCache cache(kFileFactsEntries, kMaxContentBytes, kContentBudgetBytes, kKeepFresh);
  EXPECT_EQ(cache.Open(path)->Md5(), digests::DigestStringMD5("first"));
  dir_.Write("f.bin", "other");
  SetMtime(path, 1'000'001);
  EXPECT_EQ(cache.Open(path)->Md5(), digests::DigestStringMD5("other"));
  EXPECT_EQ(cache.file_reads(), 2u);
}

// A writer can set the modification time back after a same-size rewrite;
// the change time then still moves, and the new bytes are read.
TEST_F(FileFactsTest, RewriteWithTheOldModificationTimeIsReadAgain) {
  const std::string path = dir_.Write("f.bin", "benign");
  SetMtime(path, 1'000'000);
  FileFactsCache cache(kFileFactsEntries, kMaxContentBytes, kContentBudgetBytes, kKeepFresh);
  EXPECT_EQ(cache.Open(path)->Content()->bytes(), "benign");
  // Change times are coarse too: let the clock move on before the rewrite.
  const struct stat before = [&] {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
  }();
  for (struct stat now = before; now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                                 now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;) {
    dir_.Write("f.bin", "hostil");
    SetMtime(path, 1'000'000);
    ::stat(path.c_str(), &now);
  }
  EXPECT_EQ(cache.Open(path)->Content()->bytes(), "hostil");
}

// The caller's bytes of a file stand for its content while the file has
// their size, for that check only: nothing learnt from them is kept, since
// the file may have changed after the caller read it.
TEST_F(FileFactsTest, CallersBytesServeOneCheckAndAreNeverKept) {
  const std::string path = dir_.Write("f.bin", "on the disk");
  FileFactsCache cache(kFileFactsEntries, kMaxContentBytes, kContentBudgetBytes, kKeepFresh);
  const std::string_view held = "in the hand";
  const auto with_bytes = cache.Open(path, &held);
  EXPECT_EQ(with_bytes->Content()->bytes(), held);
  EXPECT_EQ(with_bytes->Md5(), digests::DigestStringMD5(held));
  EXPECT_EQ(with_bytes->Contains("hand", 0, held.size()), true);
  EXPECT_TRUE(with_bytes->CanRead());
  EXPECT_EQ(cache.file_reads(), 0u);
  // The next check without them reads the file, and its digest is its own.
  EXPECT_EQ(cache.Open(path)->Md5(), digests::DigestStringMD5("on the disk"));
  EXPECT_EQ(cache.file_reads(), 1u);
  // Bytes of another size are not the file's: the file is read.
  const std::string_view other_size = "a different length";
  EXPECT_EQ(cache.Open(path, &other_size)->Content()->bytes(), "on the disk");
}

// A file changed just before the look could change again within the same
// tick of the file clock and keep its key: it is read for each check.
TEST_F(FileFactsTest, RecentlyChangedFileIsNotKept) {
  const std::string path = dir_.Write("fresh.bin", "just written");
  FileFactsCache cache;  // the default settle time
  EXPECT_EQ(cache.Open(path)->Content()->bytes(), "just written");
  EXPECT_EQ(cache.Open(path)->Content()->bytes(), "just written");
  EXPECT_EQ(cache.file_reads(), 2u);
  EXPECT_FALSE(cache.RememberMd5(path, digests::DigestStringMD5("just written")));
}

// Bytes sealed by their writer cannot change: however recent, their facts
// are kept across checks.
TEST_F(FileFactsTest, SealedInMemoryFileIsKeptHoweverRecent) {
  const int fd = ::memfd_create("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "sealed bytes", 12, 0), 12);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  FileFactsCache cache;                                             // the default settle time
  EXPECT_EQ(cache.Open(path)->Content()->bytes(), "sealed bytes");  // not sealed yet
  ASSERT_EQ(::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW), 0);
  EXPECT_EQ(cache.Open(path)->Content()->bytes(), "sealed bytes");
  EXPECT_EQ(cache.Open(path)->Content()->bytes(), "sealed bytes");
  EXPECT_EQ(cache.file_reads(), 2u);
  ::close(fd);
}

TEST_F(FileFactsTest, RememberedMd5NeedsNoRead) {
  const std::string path = dir_.Write("f.bin", "content");
  FileFactsCache cache(kFileFactsEntries, kMaxContentBytes, kContentBudgetBytes, kKeepFresh);
  const digests::Md5Digest told = digests::DigestStringMD5("told by the service");
  ASSERT_TRUE(cache.RememberMd5(path, told));
  EXPECT_EQ(cache.Open(path)->Md5(), told);
  EXPECT_EQ(cache.file_reads(), 0u);
  EXPECT_FALSE(cache.RememberMd5(dir_.path() + "/missing", told));
}

TEST_F(FileFactsTest, LargeFileIsStreamedNotHeld) {
  std::string content;
  for (int i = 0; i < 1000; ++i) content += "line " + std::to_string(i) + "\n";
  const std::string path = dir_.Write("large.txt", content);
  FileFactsCache cache(8, /*max_content=*/1024, /*content_budget=*/1024, kKeepFresh);
  auto file = cache.Open(path);
  EXPECT_TRUE(file->content_too_large());
  EXPECT_FALSE(file->Content());
  EXPECT_EQ(file->Md5(), digests::DigestStringMD5(content));
  EXPECT_EQ(file->Crc32(), digests::Crc32(content));
  EXPECT_EQ(cache.file_reads(), 1u);  // one pass gave both digests
  EXPECT_EQ(file->RangeMd5(content.size() - 100, 100),
            digests::DigestStringMD5(content.substr(content.size() - 100)));
  EXPECT_FALSE(file->Type().mime.empty());
}

// A large file is searched in pieces: an occurrence that straddles two
// pieces is found, the range is kept to, and the same answers come from
// content held in memory.
TEST_F(FileFactsTest, SearchInPiecesFindsWhatTheWholeContentHolds) {
  std::string content(kStreamSearchBytes + 3 * kReadChunkBytes, 'x');
  const std::string needle = "NEEDLE-ACROSS";
  const size_t at = 2 * kReadChunkBytes - 5;  // across the second piece's end
  content.replace(at, needle.size(), needle);
  const std::string path = dir_.Write("large.bin", content);
  const struct {
    uint64_t begin, end;
    bool found;
  } cases[] = {
      {0, content.size(), true},
      {at, at + needle.size(), true},
      {at + 1, content.size(), false},     // begins after its start
      {0, at + needle.size() - 1, false},  // ends before its end
  };
  FileFactsCache cache(kFileFactsEntries, kMaxContentBytes, kContentBudgetBytes, kKeepFresh);
  auto file = cache.Open(path);
  ASSERT_TRUE(file);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end));
    EXPECT_EQ(file->Contains(needle, c.begin, c.end), c.found);
  }
  EXPECT_EQ(file->Contains("xNEEDLE", 0, content.size()), true);
  EXPECT_EQ(file->Contains("absent", 0, content.size()), false);
  EXPECT_EQ(cache.file_reads(), 6u);  // streamed each time, never held
  ASSERT_TRUE(file->Content());
  for (const auto& c : cases) EXPECT_EQ(file->Contains(needle, c.begin, c.end), c.found);
}

TEST_F(FileFactsTest, ContentBudgetDropsTheOldestContentKeepsDigests) {
  const std::string a = dir_.Write("a", std::string(60, 'a'));
  const std::string b = dir_.Write("b", std::string(60, 'b'));
  FileFactsCache cache(8, /*max_content=*/100, /*content_budget=*/100, kKeepFresh);
  EXPECT_TRUE(cache.Open(a)->Md5());
  EXPECT_TRUE(cache.Open(b)->Content());
  EXPECT_EQ(cache.file_reads(), 2u);
  EXPECT_TRUE(cache.Open(a)->Md5());      // kept
  EXPECT_TRUE(cache.Open(a)->Content());  // dropped for b: read again
  EXPECT_EQ(cache.file_reads(), 3u);
}

TEST_F(FileFactsTest, LeastRecentlyUsedFileIsForgotten) {
  FileFactsCache cache(2, kMaxContentBytes, kContentBudgetBytes, kKeepFresh);
  const std::string a = dir_.Write("a", "a");
  const std::string b = dir_.Write("b", "b");
  const std::string c = dir_.Write("c", "c");
  for (const std::string& path : {a, b, a, c}) EXPECT_TRUE(cache.Open(path)->Md5());
  EXPECT_EQ(cache.file_reads(), 3u);
  EXPECT_TRUE(cache.Open(a)->Md5());  // used after b, so b went
  EXPECT_EQ(cache.file_reads(), 3u);
  EXPECT_TRUE(cache.Open(b)->Md5());
  EXPECT_EQ(cache.file_reads(), 4u);
}

TEST_F(FileFactsTest, MissingFoldersAndUnreadableFiles) {
  FileFactsCache cache(kFileFactsEntries, kMaxContentBytes, kContentBudgetBytes, kKeepFresh);
  EXPECT_FALSE(cache.Open(dir_.path() + "/missing"));

  auto folder = cache.Open(dir_.MakeDir("sub"));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_directory());
  EXPECT_FALSE(folder->Md5());
  EXPECT_FALSE(folder->Content());

  const std::string locked = dir_.Write("locked", "secret");
  ::chmod(locked.c_str(), 0);
  auto file = cache.Open(locked);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->key().size, 6u);
  if (::geteuid() != 0) {
    EXPECT_FALSE(file->Md5());  // root reads it anyway
  }
}

}  // namespace
}  // namespace kx::advcheck
