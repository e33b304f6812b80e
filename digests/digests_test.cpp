/*
 * Checks the MD5, SHA-1 and CRC-32 functions against fixed digests, and the file readers against
 * files, pipes, devices and kernel files. Tests that need files of their own write them into a
 * temporary folder, digest them by path, and compare the result with a known value or with the
 * digest of the same bytes in memory. The tests of kept bytes call ReadAndDigest directly, because
 * DigestFile passes no KeptBytes. Cases that depend on the host, such as file modes and kernel
 * files, are skipped with a printed line where the host cannot show them.
 */
#include "digests/digests.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "digests/constants.h"
#include "digests/descriptor_md5.h"
#include "digests/file_opener.h"
#include "digests/hex.h"
#include "tests/support/temp_dir.h"

namespace kx::digests {
namespace {

// The MD5 of no bytes. File reads that fail return it too, so in the file tests it stands both for
// an empty file and for one that was not read.
constexpr char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

TEST(DigestStringMD5, Rfc1321Suite) {
  const struct {
    std::string input;
    const char* hex;
  } cases[] = {
      {"", kEmptyMd5},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(DigestToHex(DigestStringMD5(c.input)), c.hex);
    Md5 incremental;
    // Feeding one byte per call makes MD5 gather its blocks across calls. For the empty input the
    // loop does not run, so Finish follows construction directly.
    for (char ch : c.input) incremental.Update(std::string_view(&ch, 1));
    EXPECT_EQ(DigestToHex(incremental.Finish()), c.hex);
  }
}

TEST(DigestStringMD5, NulBytesAreDigested) {
  // The explicit length matters: built from the bare literal, the string would end at the NUL and
  // be empty.
  EXPECT_NE(DigestToHex(DigestStringMD5(std::string("\0", 1))), kEmptyMd5);
  EXPECT_EQ(DigestToHex(DigestStringMD5(std::string("\0", 1))), "93b885adfe0da089cdf634904fd59f71");
}

TEST(DigestFileMD5, ContentOrEmptyDigest) {
  testing::TempDir dir;
  const std::string abc = dir.Write("abc.txt", "abc");
  const std::string empty = dir.Write("empty.txt", "");
  // 3 MiB + 17 is 48 full pieces of 64 KiB and 17 bytes over. The last read asks for 18 bytes,
  // gets 17, and so ends the file without another read.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  const std::string big_path = dir.Write("big.bin", big);

  EXPECT_EQ(DigestToHex(DigestFileMD5(abc)), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(DigestToHex(DigestFileMD5(big_path)), DigestToHex(DigestStringMD5(big)));
  EXPECT_EQ(DigestToHex(DigestFileMD5(empty)), kEmptyMd5);
  EXPECT_EQ(DigestToHex(DigestFileMD5(dir.path() + "/missing")), kEmptyMd5);
  EXPECT_EQ(DigestToHex(DigestFileMD5(dir.path())), kEmptyMd5);  // a folder
  // Neither a pipe without a writer nor an endless device blocks the digest.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(DigestToHex(DigestFileMD5(fifo)), kEmptyMd5);
  EXPECT_EQ(DigestToHex(DigestFileMD5("/dev/zero")), kEmptyMd5);
}

TEST(DigestFileMD5, FifoDigestsAsEmptyWithoutWaitingForAWriter) {
  testing::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(DigestToHex(DigestFileMD5(fifo)), kEmptyMd5);
}

// Unreadable input used to digest as the empty message, which a whitelist
// holding an empty file's MD5 then listed: DigestFile says why instead.
TEST(DigestFile, UnreadableInputSaysWhyAndGivesNoDigest) {
  testing::TempDir dir;
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string locked = dir.Write("locked", "secret");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const struct {
    std::string path;
    std::string unreadable;  // empty: read whole
  } cases[] = {
      {dir.Write("abc", "abc"), ""},
      {dir.Write("empty", ""), ""},
      {dir.path() + "/missing", "No such file or directory"},
      {dir.path(), kNotARegularFile},
      {fifo, kNotARegularFile},
      {"/dev/zero", kNotARegularFile},
      {locked, "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The superuser reads a file whatever its mode, so the open would succeed and the expected
    // error text would not come.
    if (c.path == locked && ::access(locked.c_str(), R_OK) == 0) {
      std::cout << "running as a user who reads a file of mode 000: that case is skipped\n";
      continue;
    }
    const FileMd5 digest = DigestFile(c.path);
    EXPECT_EQ(digest.unreadable, c.unreadable);
    // Nothing writes to these files during the test, so the version is the same before and after
    // the read, and a file read whole is also complete.
    EXPECT_EQ(digest.complete, c.unreadable.empty());
    if (!c.unreadable.empty()) {
      EXPECT_EQ(DigestToHex(digest.md5), kEmptyMd5);
    }
  }
  // The loop compares the MD5 of failed reads only; this covers the digest of a readable file.
  EXPECT_EQ(DigestToHex(DigestFile(dir.path() + "/abc").md5), "900150983cd24fb0d6963f7d28e17f72");
}

// The kernel's files state a size that is no count of their bytes (/proc
// says 0, /sys 4096): their digest is of the bytes read to the end, never
// the empty message of a size taken at its word, and never complete (their
// content changes with no new version).
TEST(DigestFile, KernelFilesDigestTheBytesReadWhateverTheSizeSays) {
  for (const std::string path : {"/proc/version", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    SCOPED_TRACE(path);
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    struct stat st {};
    // The case only means something where the stated size differs from the bytes that came.
    if (content.empty() || ::stat(path.c_str(), &st) != 0 ||
        static_cast<uint64_t>(st.st_size) == content.size()) {
      std::cout << path << " is missing, empty or of its stated size: that case is skipped\n";
      continue;
    }
    KeptBytes kept;
    // Both stated sizes fit under 1 MiB, so the read starts out keeping bytes. With a size of 0 it
    // asks for one byte, gets it, and drops them at once; with 4096 and fewer bytes held, it drops
    // them after the end.
    kept.up_to = 1 << 20;
    const FileMd5 digest = ReadAndDigest(HostFiles(), path, nullptr, &kept).digest;
    EXPECT_EQ(digest.unreadable, "");
    EXPECT_EQ(DigestToHex(digest.md5), DigestToHex(DigestStringMD5(content)));
    EXPECT_EQ(digest.size, content.size());
    EXPECT_FALSE(digest.complete);
    EXPECT_FALSE(kept.kept);
  }
}

// A file of the size it states is read as before, its bytes kept, whether
// its end falls inside a read piece or on its edge.
TEST(DigestFile, FilesOfTheirStatedSizeAreReadWholeAndKept) {
  testing::TempDir dir;
  // The sizes sit around the 64 KiB piece. 65535 ends in one short read; 65536 fills a piece and
  // then asks for one byte to find the end; 65537 fills a piece, asks for two bytes and gets one.
  for (const size_t size :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536}}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3);
    const std::string path = dir.Write("f" + std::to_string(size), content);
    for (const bool pages : {false, true}) {
      // Declared before `kept`, so destroyed after it: the destructor of `kept` gives its slab
      // back to this budget. There is room for four slabs of 1 MiB.
      KeepBudget budget(4 << 20, 1 << 20);
      KeptBytes kept;
      // A limit of 0 sends the larger sizes to the budget's pages. The empty file still meets it
      // (0 <= 0), so it is held in the string in both rounds.
      kept.up_to = pages ? 0 : 1 << 20;
      kept.budget_up_to = pages ? 1 << 20 : 0;
      kept.budget = pages ? &budget : nullptr;
      const FileMd5 digest = ReadAndDigest(HostFiles(), path, nullptr, &kept).digest;
      EXPECT_EQ(DigestToHex(digest.md5), DigestToHex(DigestStringMD5(content)));
      EXPECT_EQ(digest.size, size);
      EXPECT_TRUE(digest.complete);
      EXPECT_TRUE(kept.kept);
      EXPECT_EQ(kept.Bytes(), content);
    }
  }
}

TEST(DigestFile, CancelStopsTheRead) {
  testing::TempDir dir;
  // 300 KiB takes more than one piece, and the flag is looked at before each.
  const std::string path = dir.Write("f", std::string(300 * 1024, 'x'));
  std::atomic<bool> cancel{false};
  EXPECT_TRUE(DigestFile(path, &cancel).complete);
  cancel = true;
  // With the flag already set, the file is opened but the loop stops before its first read,
  // leaving the MD5 set at the start.
  const FileMd5 digest = DigestFile(path, &cancel);
  EXPECT_EQ(digest.unreadable, kReadCancelled);
  EXPECT_EQ(DigestToHex(digest.md5), kEmptyMd5);
}

TEST(DigestSHA1, Fips180Vectors) {
  // DigestBytes takes only the 16-byte MD5 type, so the 20 bytes are copied by hand. The temporary
  // array lives until the end of the full expression, long enough for the copy.
  EXPECT_EQ(
      BytesToHexLower(std::string(reinterpret_cast<const char*>(DigestSHA1("abc").data()), 20)),
      "a9993e364706816aba3e25717850c26c9cd0d89d");
  const auto two = DigestSHA1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
  EXPECT_EQ(BytesToHexLower(std::string(reinterpret_cast<const char*>(two.data()), 20)),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  const auto million = DigestSHA1(std::string(1000000, 'a'));
  EXPECT_EQ(BytesToHexLower(std::string(reinterpret_cast<const char*>(million.data()), 20)),
            "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  const auto empty = DigestSHA1("");
  EXPECT_EQ(BytesToHexLower(std::string(reinterpret_cast<const char*>(empty.data()), 20)),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(Crc32, CheckValueAndTextForm) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(CRC32OfStringHex("123456789"), "CBF43926");
  EXPECT_EQ(CRC32OfStringHex(""), "00000000");
  EXPECT_EQ(CRC32OfStringHex("a"), "E8B7BE43");  // leading digits kept upper case
}

TEST(Crc32, StreamReadsFromCurrentPosition) {
  // With the nine digits this makes 20009 bytes: two pieces of 8192 and a short one of 3625. That
  // last read() fails, yet its bytes count because gcount() is above 0.
  std::string text(20000, 'q');
  text += "123456789";
  std::istringstream whole(text);
  EXPECT_EQ(CRC32OfStream(whole), Crc32(text));
  // A new stream, since reading the first to its end left it in a failed state.
  std::istringstream tail(text);
  tail.seekg(20000);
  EXPECT_EQ(CRC32OfStream(tail), 0xCBF43926u);
}

TEST(Digests, Md5FromHexTakesExactly32DigitsInEitherCase) {
  const std::string fox = "9e107d9d372bb6826bd81d3542a419d6";
  ASSERT_TRUE(Md5FromHex(fox).has_value());
  EXPECT_EQ(DigestToHex(*Md5FromHex(fox)), fox);
  EXPECT_EQ(Md5FromHex("9E107D9D372BB6826BD81D3542A419D6"), Md5FromHex(fox));
  // In order: 31 digits, 33 digits, 32 characters ending in a non-digit, and nothing. Only the
  // third passes the length check, and it fails at the low half of the last byte.
  for (const std::string& bad : {fox.substr(1), fox + "0", fox.substr(1) + "g", std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Md5FromHex(bad), std::nullopt);
  }
}
}  // namespace
}  // namespace kx::digests
