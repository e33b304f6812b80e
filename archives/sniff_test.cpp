/*
 * Checks the sniff on real archives, on hand-made headers and on near misses. The cases go through
 * SniffBytes, which puts the bytes in a file, sniffs its descriptor and expects SniffPrefix to
 * give the same answer for the same bytes in memory. A disagreement between the two paths
 * therefore fails a test even when the descriptor's answer is the expected one.
 */
#include "archives/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archives/constants.h"
#include "archives/test_archive_writer.h"
#include "platform/anonymous_file.h"

namespace kx::archives {
namespace {

using testing::TestEntry;
using testing::WriteTestArchive;

// The sniff of a descriptor, checked against the sniff of the same bytes
// held in memory (as the walker holds a member's).
ArchiveKind SniffBytes(const std::string& bytes) {
  platform::AnonymousFile file("sniffed");
  file.Write(bytes);
  const ArchiveKind kind = SniffDescriptor(file.Descriptor());
  // The size is tested first because substr throws when its start lies past the end. A file that
  // ends inside the magic gives a shorter string, not an empty one.
  const std::string at_iso =
      bytes.size() > kIso9660MagicOffset ? bytes.substr(kIso9660MagicOffset, 5) : "";
  EXPECT_EQ(SniffPrefix(bytes.substr(0, kSniffHeadBytes), at_iso), kind);
  return kind;
}

// The sniff against archives libarchive itself wrote, read from a
// descriptor as the walker reads them.
TEST(Sniff, KnowsWhatLibarchiveWrites) {
  struct Case {
    const char* format;
    const char* filter;
    ArchiveKind kind;
  };
  // One small file is enough, as the sniff looks at headers only. A filtered tar is expected as
  // its filter's kind, since the compressor's magic comes first; "v7tar" has no "ustar" mark and
  // so needs the checksum test.
  const std::vector<TestEntry> entries = {{"a.txt", "hello"}};
  for (const Case& c :
       {Case{"zip", "", ArchiveKind::kZip}, Case{"ustar", "", ArchiveKind::kTar},
        Case{"gnutar", "", ArchiveKind::kTar}, Case{"pax", "", ArchiveKind::kTar},
        Case{"v7tar", "", ArchiveKind::kTar}, Case{"ustar", "gzip", ArchiveKind::kGzip},
        Case{"ustar", "bzip2", ArchiveKind::kBzip2}, Case{"ustar", "xz", ArchiveKind::kXz},
        Case{"ustar", "zstd", ArchiveKind::kZstd}, Case{"7zip", "", ArchiveKind::kSevenZip},
        Case{"odc", "", ArchiveKind::kCpio}, Case{"newc", "", ArchiveKind::kCpio},
        Case{"iso9660", "", ArchiveKind::kIso9660}}) {
    SCOPED_TRACE(std::string(c.format) + "+" + c.filter);
    EXPECT_EQ(SniffBytes(WriteTestArchive(c.format, c.filter, entries)), c.kind);
  }
}

TEST(Sniff, MagicsOfFormatsOnlyReadAndOrdinaryFiles) {
  std::string old_tar(512, '\0');
  old_tar.replace(0, 5, "a.txt");
  old_tar.replace(148, 8, "0000000");  // not the sum of the block
  // Long enough to reach past the ISO offset, so that the second read finds bytes there and must
  // turn them down.
  std::string zeros(40000, '\0');
  std::string iso_like = zeros;
  // The head stays all zeros, so only the second read can tell this image from `zeros`.
  iso_like.replace(kIso9660MagicOffset, 5, "CD001");
  struct Case {
    const char* label;
    std::string bytes;
    ArchiveKind kind;
  };
  // Strings holding a NUL are given a length, as a plain literal would end at the first one. In
  // the cpio case without a NUL, 2 bytes of magic and 18 zeros put \x02 at offset 20, a name size
  // of 2; the name at 26 is then "ab", where its second byte had to be NUL.
  const std::vector<Case> cases = {
      {"cab", std::string("MSCF\0\0\0\0", 8) + "rest", ArchiveKind::kCab},
      {"rar 4", std::string("Rar!\x1a\x07\x00", 7), ArchiveKind::kRar},
      {"rar 5", std::string("Rar!\x1a\x07\x01\x00", 8), ArchiveKind::kRar},
      {"iso by its descriptor alone", iso_like, ArchiveKind::kIso9660},
      {"binary cpio, little-endian",
       testing::WriteHandCpio(testing::HandCpio::kBinaryLittleEndian, {{"a.txt", "hello"}}),
       ArchiveKind::kCpio},
      {"binary cpio, big-endian",
       testing::WriteHandCpio(testing::HandCpio::kBinaryBigEndian, {{"a.txt", "hello"}}),
       ArchiveKind::kCpio},
      {"afio's large cpio", "070727" + std::string(200, '0'), ArchiveKind::kCpio},
      {"binary cpio magic, then no name", std::string("\xc7\x71") + std::string(40, '\0'),
       ArchiveKind::kNone},
      {"binary cpio magic, name without its NUL",
       std::string("\xc7\x71") + std::string(18, '\0') + "\x02" + std::string(5, '\0') + "ab",
       ArchiveKind::kNone},
      {"empty", "", ArchiveKind::kNone},
      {"text", "hello, world\n", ArchiveKind::kNone},
      {"zip magic cut short", "PK\x03", ArchiveKind::kNone},
      {"bzip2 with a block size of 0", "BZh0", ArchiveKind::kNone},
      {"gzip with an unknown method", "\x1f\x8b\x07", ArchiveKind::kNone},
      {"executable", "MZ\x90" + std::string(600, 'x'), ArchiveKind::kNone},
      {"elf", "\x7f\x45LF" + std::string(600, '\1'), ArchiveKind::kNone},
      {"tar block with a wrong sum", old_tar, ArchiveKind::kNone},
      {"zeros past the descriptor offset", zeros, ArchiveKind::kNone},
      {"descriptor cut short", iso_like.substr(0, kIso9660MagicOffset + 3), ArchiveKind::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SniffBytes(c.bytes), c.kind);
  }
}

// pread fails on descriptor -1, which must come out as kNone and not as an error.
TEST(Sniff, UnreadableDescriptorIsNoArchive) { EXPECT_EQ(SniffDescriptor(-1), ArchiveKind::kNone); }

}  // namespace
}  // namespace kx::archives
