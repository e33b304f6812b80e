#include "archives/archive_walker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <zlib.h>

#include "archives/constants.h"
#include "archives/test_archive_writer.h"
#include "digests/digests.h"
#include "platform/anonymous_file.h"
#include "platform/error.h"
#include "platform/file_system.h"

namespace kx::archives {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kEicar;
using testing::TestEntry;
using testing::WriteTestArchive;
using Type = TestEntry::Type;

constexpr char kEicarMd5[] = "44d88612fea8a8f36de82e1278abb02f";

std::string Join(const std::vector<std::string>& chain) {
  std::string out;
  for (const std::string& name : chain) out += (out.empty() ? "" : " > ") + name;
  return out;
}

// What a walk saw: each visited member as "chain" (and its MD5), each event
// as "chain (reason)".
struct Seen {
  std::vector<std::string> members;
  std::vector<std::string> md5s;
  std::vector<std::string> events;
  std::vector<NotScannedKind> kinds;
  // Whether each member came with its bytes in memory.
  std::vector<bool> in_memory;
  // Each member's Member::may_open, by chain.
  std::map<std::string, bool> may_open;
  // "chain (mismatch)" for each member whose archive's check failed.
  std::vector<std::string> mismatches;
  WalkResult result;
};

struct WalkOptions {
  std::string name = "scanned";
  ArchiveLimits limits;
  std::vector<std::string> extensions;
  // The visitor's answer for a member whose chain, joined, is this.
  std::string stop_at;
  std::string dont_open;
  // Every gzip stream through libarchive's stream decoder.
  bool stream_decoder_only = false;
};

// Where a walk reads the archive from.
enum class From { kDescriptor, kMemory };

// Walks `bytes` held in an anonymous file, as the service walks a member,
// or (kMemory) where they lie, as it walks a small file it has read.
// Every visited member's file must hold exactly its size and MD5.
Seen WalkBytes(std::string_view bytes, const WalkOptions& options = {},
               From from = From::kDescriptor) {
  platform::AnonymousFile file("archive");
  file.Write(bytes);
  ArchiveWalker walker(options.limits, options.extensions);
  if (options.stream_decoder_only) walker.UseStreamDecoderOnly();
  Seen seen;
  const Visitor visit = [&](const Member& member) {
    const std::string joined = Join(member.chain);
    seen.members.push_back(joined);
    seen.md5s.push_back(digests::DigestToHex(member.Md5()));
    const std::optional<std::string> content = platform::ReadWholeFile(member.File().Path());
    EXPECT_TRUE(content.has_value()) << joined;
    EXPECT_EQ(content->size(), member.size) << joined;
    EXPECT_EQ(digests::DigestStringMD5(*content), member.Md5()) << joined;
    if (member.bytes) {
      EXPECT_EQ(*member.bytes, *content) << joined;
    }
    seen.in_memory.push_back(member.bytes.has_value());
    if (!member.mismatch.empty()) {
      seen.mismatches.push_back(joined + " (" + std::string(member.mismatch) + ")");
    }
    // A member whose own members come has said it may be opened.
    seen.may_open[joined] = member.may_open;
    if (member.chain.size() > 1) {
      const std::vector<std::string> parent(member.chain.begin(), member.chain.end() - 1);
      EXPECT_TRUE(seen.may_open[Join(parent)]) << joined;
    }
    if (joined == options.stop_at) return VisitAnswer::kStop;
    if (joined == options.dont_open) return VisitAnswer::kDontOpen;
    return VisitAnswer::kContinue;
  };
  const NotScannedReport report = [&](const NotScanned& event) {
    seen.events.push_back(Join(event.chain) + " (" + event.reason + ")");
    seen.kinds.push_back(event.kind);
  };
  seen.result =
      from == From::kMemory
          ? walker.Walk(bytes, options.name, walker.SelectBytes(bytes, options.name), visit, report)
          : walker.Walk(file.Descriptor(), options.name, visit, report);
  return seen;
}

std::vector<TestEntry> DocsAndEicar() {
  return {{"docs", "", Type::kDirectory},
          {"docs/readme.txt", "plain text\n"},
          {"link", "docs/readme.txt", Type::kSymlink},
          {"eicar.com", kEicar}};
}

// A RAR 5 archive of one stored member from a Unix host, with its
// attributes as given (libarchive reads RAR but cannot write it): the
// signature, the main header, the file header and its data, the end header,
// each header led by its CRC-32 and size.
std::string HandRar5(const std::string& name, const std::string& data, uint32_t attributes) {
  const auto vint = [](uint64_t value) {
    std::string out;
    do {
      uint8_t byte = value & 0x7f;
      value >>= 7;
      if (value != 0) byte |= 0x80;
      out += static_cast<char>(byte);
    } while (value != 0);
    return out;
  };
  const auto le32 = [](uint32_t value) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  const auto crc = [](const std::string& bytes) {
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  };
  const auto header = [&](const std::string& body) {
    const std::string sized = vint(body.size()) + body;
    return le32(crc(sized)) + sized;
  };
  constexpr int kMain = 1, kFile = 2, kEnd = 5;
  constexpr int kHasData = 0x02, kHasCrc = 0x04, kStore = 0, kUnix = 1;
  std::string out("Rar!\x1a\x07\x01\x00", 8);
  out += header(vint(kMain) + vint(0) + vint(0));
  out += header(vint(kFile) + vint(kHasData) + vint(data.size()) + vint(kHasCrc) +
                vint(data.size()) + vint(attributes) + le32(crc(data)) + vint(kStore) +
                vint(kUnix) + vint(name.size()) + name);
  out += data;
  out += header(vint(kEnd) + vint(0) + vint(0));
  return out;
}

struct FormatCase {
  const char* label;
  const char* format;
  const char* filter;
  const char* name;
};

class EveryFormat : public ::testing::TestWithParam<FormatCase> {};

// Members of each format come out in archive order with their exact bytes;
// folders and links are passed over.
TEST_P(EveryFormat, VisitsRegularMembersInOrderWithTheirBytes) {
  const FormatCase& c = GetParam();
  const std::string bytes = WriteTestArchive(c.format, c.filter, DocsAndEicar());
  WalkOptions options;
  options.name = c.name;
  const Seen seen = WalkBytes(bytes, options);
  EXPECT_TRUE(seen.result.archive);
  EXPECT_THAT(seen.events, IsEmpty());
  EXPECT_THAT(seen.members, ElementsAre("docs/readme.txt", "eicar.com"));
  ASSERT_EQ(seen.md5s.size(), 2u);
  EXPECT_EQ(seen.md5s[1], kEicarMd5);
}

INSTANTIATE_TEST_SUITE_P(Archives, EveryFormat,
                         ::testing::Values(FormatCase{"zip", "zip", "", "x.zip"},
                                           FormatCase{"tar", "ustar", "", "x.tar"},
                                           FormatCase{"gnutar", "gnutar", "", "x.tar"},
                                           FormatCase{"pax", "pax", "", "x.tar"},
                                           FormatCase{"v7tar", "v7tar", "", "x.tar"},
                                           FormatCase{"targz", "ustar", "gzip", "x.tar.gz"},
                                           FormatCase{"tarbz2", "ustar", "bzip2", "x.tar.bz2"},
                                           FormatCase{"tarxz", "ustar", "xz", "x.tar.xz"},
                                           FormatCase{"tarzst", "ustar", "zstd", "x.tar.zst"},
                                           FormatCase{"sevenzip", "7zip", "", "x.7z"},
                                           FormatCase{"cpio", "odc", "", "x.cpio"},
                                           FormatCase{"cpionewc", "newc", "", "x.cpio"},
                                           FormatCase{"cpiogz", "newc", "gzip", "x.cpio.gz"},
                                           FormatCase{"iso9660", "iso9660", "", "x.iso"}),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                           return info.param.label;
                         });

// Every cpio form libarchive reads is opened, binary headers in either
// byte order among them (GNU cpio's default), whatever the file's name.
TEST(ArchiveWalker, OldBinaryCpioIsAnArchive) {
  using testing::HandCpio;
  const std::vector<TestEntry> entries = {{"docs/readme.txt", "plain text\n"},
                                          {"docs/eicar.com", kEicar}};
  for (const HandCpio form :
       {HandCpio::kBinaryLittleEndian, HandCpio::kBinaryBigEndian, HandCpio::kNewc}) {
    SCOPED_TRACE(static_cast<int>(form));
    const Seen seen = WalkBytes(testing::WriteHandCpio(form, entries));
    EXPECT_TRUE(seen.result.archive);
    EXPECT_THAT(seen.events, IsEmpty());
    EXPECT_THAT(seen.members, ElementsAre("docs/readme.txt", "docs/eicar.com"));
    EXPECT_THAT(seen.md5s, ::testing::Contains(kEicarMd5));
  }
  const Seen written = WalkBytes(WriteTestArchive("bin", "", {{"eicar.com", kEicar}}));
  EXPECT_THAT(written.members, ElementsAre("eicar.com"));
}

// A member whose mode holds permissions only, no file type, is what an
// extracting reader writes as a regular file: it is scanned as one.
TEST(ArchiveWalker, MemberWithoutFileTypeBitsIsScanned) {
  using testing::HandCpio;
  for (const HandCpio form : {HandCpio::kNewc, HandCpio::kBinaryLittleEndian}) {
    SCOPED_TRACE(static_cast<int>(form));
    const Seen seen = WalkBytes(testing::WriteHandCpio(form, {{"eicar.com", kEicar}}, 0644));
    EXPECT_THAT(seen.events, IsEmpty());
    EXPECT_THAT(seen.members, ElementsAre("eicar.com"));
    EXPECT_THAT(seen.md5s, ElementsAre(kEicarMd5));
  }
  // RAR 5 from a Unix host keeps the attributes as the mode.
  for (const uint32_t attributes : {0644u, 0100644u}) {
    SCOPED_TRACE(attributes);
    const Seen seen = WalkBytes(HandRar5("eicar.com", kEicar, attributes));
    EXPECT_THAT(seen.events, IsEmpty());
    EXPECT_THAT(seen.members, ElementsAre("eicar.com"));
    EXPECT_THAT(seen.md5s, ElementsAre(kEicarMd5));
  }
}

// A valid compressed stream of no bytes (an empty file gzipped) is an
// archive with no member: no event, alone or inside another archive, by
// either decoder.
TEST(ArchiveWalker, EmptyCompressedStreamIsNoDamagedArchive) {
  for (const char* filter : {"gzip", "bzip2", "xz", "zstd"}) {
    for (const bool stream_decoder_only : {false, true}) {
      SCOPED_TRACE(std::string(filter) + (stream_decoder_only ? " stream decoder" : ""));
      const std::string empty = WriteTestArchive("raw", filter, {{"data", ""}});
      WalkOptions options;
      options.name = "e.gz";
      options.stream_decoder_only = stream_decoder_only;
      Seen seen = WalkBytes(empty, options);
      EXPECT_TRUE(seen.result.archive);
      EXPECT_THAT(seen.events, IsEmpty());
      EXPECT_THAT(seen.members, IsEmpty());

      options.name = "x.tar";
      seen = WalkBytes(WriteTestArchive("ustar", "", {{"e.gz", empty}, {"eicar.com", kEicar}}),
                       options);
      EXPECT_THAT(seen.events, IsEmpty());
      EXPECT_THAT(seen.members, ElementsAre("e.gz", "eicar.com"));
    }
  }
}

// A member whose bytes fail the archive's own check (a stored zip member
// changed after it was written) is still visited, whole, with the
// mismatch; the members around it have none.
TEST(ArchiveWalker, MemberFailingItsCrcIsScannedWithTheMismatch) {
  testing::TestArchiveOptions stored;
  stored.options = "zip:compression=store";
  std::string zip = WriteTestArchive(
      "zip", "", {{"a.txt", "first"}, {"bad.txt", "original text"}, {"eicar.com", kEicar}}, stored);
  zip.replace(zip.find("original"), 8, "modified");
  const Seen seen = WalkBytes(zip);
  EXPECT_THAT(seen.events, IsEmpty());
  EXPECT_THAT(seen.members, ElementsAre("a.txt", "bad.txt", "eicar.com"));
  EXPECT_EQ(seen.md5s[1], digests::DigestToHex(digests::DigestStringMD5("modified text")));
  ASSERT_EQ(seen.mismatches.size(), 1u);
  EXPECT_TRUE(seen.mismatches[0].starts_with("bad.txt (ZIP bad CRC")) << seen.mismatches[0];
}

// Cabinets are read, not written, by libarchive. docs.cab was made with
// Debian's gcab: "gcab -c -z docs.cab readme.txt eicar.com" (MSZIP).
TEST(ArchiveWalker, ReadsACabinet) {
  const std::optional<std::string> cab =
      platform::ReadWholeFile(std::string(KX_ARCHIVES_TESTDATA) + "/docs.cab");
  ASSERT_TRUE(cab.has_value());
  const Seen seen = WalkBytes(*cab);
  EXPECT_TRUE(seen.result.archive);
  EXPECT_THAT(seen.events, IsEmpty());
  EXPECT_THAT(seen.members, ElementsAre("readme.txt", "eicar.com"));
  EXPECT_THAT(seen.md5s, ElementsAre(digests::DigestToHex(digests::DigestStringMD5("plain text\n")),
                                     kEicarMd5));
}

// A compressed file without a container holds one member, named after the
// file without its compression suffix. Content that starts with what a tar
// reader takes for an empty archive is still that one member.
TEST(ArchiveWalker, BareCompressedStreamHoldsOneMemberNamedAfterIt) {
  const std::string hidden = std::string(1024, '\0') + kEicar;
  WalkOptions zeros_first;
  zeros_first.name = "x.gz";
  const Seen seen = WalkBytes(WriteTestArchive("raw", "gzip", {{"data", hidden}}), zeros_first);
  EXPECT_THAT(seen.members, ElementsAre("x"));
  EXPECT_THAT(seen.md5s, ElementsAre(digests::DigestToHex(digests::DigestStringMD5(hidden))));

  struct Case {
    const char* filter;
    const char* name;
    const char* member;
  };
  for (const Case& c :
       {Case{"gzip", "eicar.com.gz", "eicar.com"}, Case{"bzip2", "dir/EICAR.COM.BZ2", "EICAR.COM"},
        Case{"xz", "eicar.com.xz", "eicar.com"}, Case{"zstd", "eicar.com.zst", "eicar.com"},
        Case{"gzip", "download.bin", "data"}}) {
    SCOPED_TRACE(c.name);
    WalkOptions options;
    options.name = c.name;
    const Seen seen = WalkBytes(WriteTestArchive("raw", c.filter, {{"data", kEicar}}), options);
    EXPECT_TRUE(seen.result.archive);
    EXPECT_THAT(seen.events, IsEmpty());
    EXPECT_THAT(seen.members, ElementsAre(c.member));
    EXPECT_THAT(seen.md5s, ElementsAre(kEicarMd5));
  }
}

// Archives inside archives are opened after the visitor has seen them, the
// chain naming each level; a renamed zip is still a zip.
TEST(ArchiveWalker, OpensNestedArchivesByContentWhateverTheirNames) {
  const std::string inner = WriteTestArchive("zip", "", {{"eicar.com", kEicar}});
  const std::string middle =
      WriteTestArchive("zip", "", {{"inner.dat", inner}, {"after.txt", "x"}});
  const std::string outer =
      WriteTestArchive("ustar", "", {{"middle.zip", middle}, {"last.txt", "y"}});
  const Seen seen = WalkBytes(outer);
  EXPECT_THAT(seen.events, IsEmpty());
  EXPECT_THAT(seen.members, ElementsAre("middle.zip", "middle.zip > inner.dat",
                                        "middle.zip > inner.dat > eicar.com",
                                        "middle.zip > after.txt", "last.txt"));
  EXPECT_EQ(seen.md5s[2], kEicarMd5);
  EXPECT_EQ(seen.result.visited, 5u);
}

// Members up to the held size come in memory, larger ones in a file of
// their own; an archive among the larger ones is opened from that file.
TEST(ArchiveWalker, LargeMembersGoToAFileAndOpenFromThere) {
  std::string big(kHeldMemberBytes + 1, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string inner =
      WriteTestArchive("ustar", "", {{"big.bin", big}, {"eicar.com", kEicar}});
  const std::string outer = WriteTestArchive(
      "zip", "", {{"small.txt", "x"}, {"inner.tar", inner}, {"exact.bin", big.substr(1)}});
  for (const From from : {From::kDescriptor, From::kMemory}) {
    const Seen seen = WalkBytes(outer, {}, from);
    EXPECT_THAT(seen.events, IsEmpty());
    EXPECT_THAT(seen.members, ElementsAre("small.txt", "inner.tar", "inner.tar > big.bin",
                                          "inner.tar > eicar.com", "exact.bin"));
    EXPECT_THAT(seen.in_memory, ElementsAre(true, false, false, true, true));
    EXPECT_EQ(seen.md5s[2], digests::DigestToHex(digests::DigestStringMD5(big)));
    EXPECT_EQ(seen.md5s[3], kEicarMd5);
  }
}

TEST(ArchiveWalker, VisitorStopsTheWalkOrKeepsAMemberClosed) {
  const std::string inner = WriteTestArchive("zip", "", {{"eicar.com", kEicar}});
  const std::string zip =
      WriteTestArchive("zip", "", {{"a.txt", "a"}, {"inner.zip", inner}, {"b.txt", "b"}});

  WalkOptions stop;
  stop.stop_at = "inner.zip > eicar.com";
  Seen seen = WalkBytes(zip, stop);
  EXPECT_TRUE(seen.result.stopped);
  EXPECT_THAT(seen.members, ElementsAre("a.txt", "inner.zip", "inner.zip > eicar.com"));

  WalkOptions closed;
  closed.dont_open = "inner.zip";
  seen = WalkBytes(zip, closed);
  EXPECT_FALSE(seen.result.stopped);
  EXPECT_THAT(seen.members, ElementsAre("a.txt", "inner.zip", "b.txt"));
}

// Only the sniff or a configured extension selects a file; what only the
// extension selected and libarchive does not take is silently no archive,
// while what the sniff selected and libarchive cannot read is damaged.
TEST(ArchiveWalker, TellsNoArchiveFromADamagedOne) {
  struct Case {
    const char* label;
    std::string bytes;
    const char* name;
    bool archive;
    std::vector<std::string> events;
  };
  const std::string text = "just some text, no archive at all\n";
  const std::vector<Case> cases = {
      {"plain file", text, "notes.txt", false, {}},
      {"text named .zip, no extensions", text, "x.zip", false, {}},
      {"text named .zip, zip listed", text, "x.ZIP", false, {}},
      {"empty file named .zip", "", "x.zip", false, {}},
      {"zip magic then garbage",
       std::string("PK\x03\x04", 4) + std::string(200, 'z'),
       "x",
       true,
       {" (damaged archive: Truncated ZIP file header)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WalkOptions options;
    options.name = c.name;
    options.extensions = {"ZIP"};
    const Seen seen = WalkBytes(c.bytes, options);
    EXPECT_EQ(seen.result.archive, c.archive);
    EXPECT_THAT(seen.members, IsEmpty());
    EXPECT_EQ(seen.events, c.events);
  }
}

// An extension selects what the sniff misses: a zip behind a stub (as a
// self-extracting one is) is found through its directory at the end.
TEST(ArchiveWalker, ExtensionSelectsAZipTheSniffMisses) {
  const std::string zip = WriteTestArchive("zip", "", {{"eicar.com", kEicar}});
  const std::string stub = "MZ" + std::string(1000, 'x') + zip;
  WalkOptions options;
  options.name = "setup.exe";
  EXPECT_FALSE(WalkBytes(stub, options).result.archive);
  options.extensions = {"EXE"};
  const Seen seen = WalkBytes(stub, options);
  EXPECT_TRUE(seen.result.archive);
  EXPECT_THAT(seen.members, ElementsAre("eicar.com"));
}

struct LimitCase {
  const char* label;
  std::string bytes;
  ArchiveLimits limits;
  std::vector<std::string> members;
  std::vector<std::string> events;
};

ArchiveLimits With(void (*set)(ArchiveLimits&)) {
  ArchiveLimits limits;
  set(limits);
  return limits;
}

// Each limit just reached and just passed. A member over a size limit is
// cut off and the next one still read; the member and scan-size limits end
// the walk.
TEST(ArchiveWalker, EachLimitJustUnderAndJustOver) {
  const std::string hundred(100, 'h');
  const std::string inner = WriteTestArchive("zip", "", {{"deep.txt", "d"}});
  const std::string nested = WriteTestArchive("zip", "", {{"inner.zip", inner}});
  const std::string three = WriteTestArchive("zip", "", {{"1", "a"}, {"2", "b"}, {"3", "c"}});
  // Sizes declared in the headers (zip) and learnt only by inflating (a
  // bare gzip stream, whose size no header gives).
  const std::string sized = WriteTestArchive("zip", "", {{"big", hundred}, {"small", "s"}});
  const std::string unsized = WriteTestArchive("raw", "gzip", {{"data", hundred}});
  const std::string two = WriteTestArchive("ustar", "gzip", {{"a", hundred}, {"b", hundred}});

  const std::vector<LimitCase> cases = {
      {"depth 2 of 2",
       nested,
       With([](ArchiveLimits& l) { l.max_depth = 2; }),
       {"inner.zip", "inner.zip > deep.txt"},
       {}},
      {"depth 2 of 1",
       nested,
       With([](ArchiveLimits& l) { l.max_depth = 1; }),
       {"inner.zip"},
       {"inner.zip (depth limit 1)"}},
      {"files 3 of 3", three, With([](ArchiveLimits& l) { l.max_files = 3; }), {"1", "2", "3"}, {}},
      {"files 3 of 2",
       three,
       With([](ArchiveLimits& l) { l.max_files = 2; }),
       {"1", "2"},
       {"3 (member limit 2)"}},
      {"declared size 100 of 100",
       sized,
       With([](ArchiveLimits& l) { l.max_file_size = 100; }),
       {"big", "small"},
       {}},
      {"declared size 100 of 99",
       sized,
       With([](ArchiveLimits& l) { l.max_file_size = 99; }),
       {"small"},
       {"big (file size limit 99)"}},
      {"inflated size 100 of 100",
       unsized,
       With([](ArchiveLimits& l) { l.max_file_size = 100; }),
       {"data"},
       {}},
      {"inflated size 100 of 99",
       unsized,
       With([](ArchiveLimits& l) { l.max_file_size = 99; }),
       {},
       {"data (file size limit 99)"}},
      {"scan size 200 of 200",
       two,
       With([](ArchiveLimits& l) { l.max_scan_size = 200; }),
       {"a", "b"},
       {}},
      {"scan size 200 of 199",
       two,
       With([](ArchiveLimits& l) { l.max_scan_size = 199; }),
       {"a"},
       {"b (scan size limit 199)"}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.label);
    WalkOptions options;
    options.limits = c.limits;
    const Seen seen = WalkBytes(c.bytes, options);
    EXPECT_EQ(seen.members, c.members);
    EXPECT_EQ(seen.events, c.events);
  }
}

// The ratio bound cuts a member that inflates far beyond what was read for
// it, and leaves one alone under a bound it does not pass.
TEST(ArchiveWalker, CompressionRatioCutsOffAMemberAndTheWalkGoesOn) {
  const std::string zip =
      WriteTestArchive("zip", "", {{"zeros", "", Type::kFile, 32ull << 20}, {"eicar.com", kEicar}});
  Seen seen = WalkBytes(zip);
  EXPECT_THAT(seen.members, ElementsAre("eicar.com"));
  EXPECT_THAT(seen.events, ElementsAre("zeros (compression ratio above 200)"));
  EXPECT_THAT(seen.kinds, ElementsAre(NotScannedKind::kRatio));

  WalkOptions lenient;
  lenient.limits.max_ratio = 5000;
  seen = WalkBytes(zip, lenient);
  EXPECT_THAT(seen.members, ElementsAre("zeros", "eicar.com"));
  EXPECT_THAT(seen.events, IsEmpty());
}

// 400 MiB of zeros, the classic flat bomb, under the default limits. In a
// zip its size is declared and it is passed unread; a bare gzip stream
// declares none, and the ratio cuts it off after a few MiB.
TEST(ArchiveWalker, FlatBombIsCutOffEarly) {
  const TestEntry zeros{"zeros", "", Type::kFile, 400ull << 20};
  testing::TestArchiveOptions fast;  // the bomb is quicker to make
  fast.options = "compression-level=1";
  Seen seen = WalkBytes(WriteTestArchive("zip", "", {zeros}, fast));
  EXPECT_THAT(seen.members, IsEmpty());
  EXPECT_THAT(seen.events, ElementsAre("zeros (file size limit 104857600)"));
  EXPECT_EQ(seen.result.bytes, 0u);

  WalkOptions options;
  options.name = "zeros.gz";
  seen = WalkBytes(WriteTestArchive("raw", "gzip", {zeros}, fast), options);
  EXPECT_THAT(seen.members, IsEmpty());
  EXPECT_THAT(seen.events, ElementsAre("zeros (compression ratio above 200)"));
  EXPECT_TRUE(seen.result.archive);
  EXPECT_LT(seen.result.bytes, 32ull << 20);
}

// In a stream that cannot seek, passing the rest of a member means
// inflating it: that counts against the scan size, which may end the walk.
TEST(ArchiveWalker, PassingAMemberInflatesItAgainstTheScanSize) {
  const std::string tgz = WriteTestArchive(
      "ustar", "gzip", {{"zeros", "", Type::kFile, 24ull << 20}, {"eicar.com", kEicar}});
  Seen seen = WalkBytes(tgz);
  EXPECT_THAT(seen.members, ElementsAre("eicar.com"));
  EXPECT_THAT(seen.events, ElementsAre("zeros (compression ratio above 200)"));
  EXPECT_GT(seen.result.bytes, 8ull << 20);  // what was passed

  WalkOptions options;
  options.limits.max_file_size = 16ull << 20;
  options.limits.max_scan_size = 20ull << 20;
  seen = WalkBytes(tgz, options);
  EXPECT_THAT(seen.members, IsEmpty());
  EXPECT_THAT(seen.events,
              ElementsAre("zeros (file size limit 16777216)", "zeros (scan size limit 20971520)"));
  EXPECT_LE(seen.result.bytes, options.limits.max_scan_size);
}

// Archives of archives of members each below every per-member bound: the
// scan size ends the walk, having inflated no more than it allows.
TEST(ArchiveWalker, NestedBombEndsAtTheScanSize) {
  std::vector<TestEntry> leaves;
  for (int i = 0; i < 8; ++i)
    leaves.push_back({"zeros" + std::to_string(i), "", Type::kFile, 4ull << 20});
  const std::string inner = WriteTestArchive("zip", "", leaves);
  std::vector<TestEntry> copies;
  for (int i = 0; i < 8; ++i) copies.push_back({"inner" + std::to_string(i) + ".zip", inner});
  const std::string bomb = WriteTestArchive("zip", "", copies);

  WalkOptions options;
  options.limits.max_scan_size = 48ull << 20;
  const Seen seen = WalkBytes(bomb, options);
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.kinds.back(), NotScannedKind::kScanSize);
  EXPECT_EQ(seen.events.size(), 1u);
  EXPECT_LE(seen.result.bytes, options.limits.max_scan_size);
  EXPECT_GT(seen.result.bytes, options.limits.max_scan_size - (4ull << 20));
}

TEST(ArchiveWalker, EncryptedMemberIsReportedAndTheRestScanned) {
  testing::TestArchiveOptions encrypted;
  encrypted.options = "zip:encryption=zipcrypt";
  encrypted.passphrase = "secret";
  const std::string locked = WriteTestArchive("zip", "", {{"hidden.exe", kEicar}}, encrypted);
  const std::string tar =
      WriteTestArchive("ustar", "", {{"locked.zip", locked}, {"eicar.com", kEicar}});
  const Seen seen = WalkBytes(tar);
  EXPECT_THAT(seen.members, ElementsAre("locked.zip", "eicar.com"));
  EXPECT_THAT(seen.events, ElementsAre("locked.zip > hidden.exe (encrypted)"));
}

// A truncated archive: what precedes the cut is scanned, the cut reported
// with libarchive's reason.
TEST(ArchiveWalker, TruncatedArchiveScansWhatPrecedesTheCut) {
  // Bytes that do not compress, so that the cut falls inside them whether
  // the archive is compressed or not.
  std::string big(200000, '\0');
  uint32_t state = 1;
  for (char& c : big) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  for (const char* filter : {"", "gzip"}) {
    SCOPED_TRACE(filter);
    const std::string tar = WriteTestArchive(
        "ustar", filter, {{"eicar.com", kEicar}, {"big.txt", big}, {"after.txt", "a"}});
    const Seen seen = WalkBytes(tar.substr(0, tar.size() * 2 / 3));
    EXPECT_TRUE(seen.result.archive);
    EXPECT_THAT(seen.members, ElementsAre("eicar.com"));
    ASSERT_EQ(seen.events.size(), 1u);
    EXPECT_THAT(seen.events[0], ::testing::StartsWith("big.txt (damaged archive: "));
  }
  // A zip that lost its end has no directory; its members are read from
  // their own headers as far as they go.
  const std::string zip =
      WriteTestArchive("zip", "", {{"eicar.com", kEicar}, {"big.txt", big}, {"after.txt", "a"}});
  const Seen seen = WalkBytes(zip.substr(0, zip.size() / 2));
  EXPECT_THAT(seen.members, ElementsAre("eicar.com"));
  ASSERT_FALSE(seen.events.empty());
  EXPECT_EQ(seen.kinds[0], NotScannedKind::kDamaged);
}

// One walker, one archive file, walks from several threads at once: each
// sees every member (the sanitizer builds check the sharing).
TEST(ArchiveWalker, WalksRunSideBySide) {
  const std::string inner = WriteTestArchive("zip", "", {{"eicar.com", kEicar}});
  const std::string tgz =
      WriteTestArchive("ustar", "gzip", {{"a.txt", "a"}, {"inner.zip", inner}, {"b.txt", "b"}});
  platform::AnonymousFile file("shared");
  file.Write(tgz);
  const ArchiveWalker walker{ArchiveLimits{}};
  std::vector<int> visited(4, 0);
  std::vector<std::thread> threads;
  for (int& count : visited) {
    threads.emplace_back([&walker, &file, &count] {
      for (int round = 0; round < 20; ++round) {
        walker.Walk(
            file.Descriptor(), "x.tgz",
            [&count](const Member&) {
              ++count;
              return VisitAnswer::kContinue;
            },
            [](const NotScanned&) {});
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(visited, ElementsAre(80, 80, 80, 80));
}

TEST(ArchiveWalker, WalkPathOpensTheFileOrThrows) {
  const std::string zip = WriteTestArchive("zip", "", {{"eicar.com", kEicar}});
  platform::AnonymousFile file("on disk");
  file.Write(zip);
  ArchiveWalker walker{ArchiveLimits{}};
  int visited = 0;
  const WalkResult result = walker.WalkPath(
      file.Path(),
      [&](const Member&) {
        ++visited;
        return VisitAnswer::kContinue;
      },
      [](const NotScanned&) {});
  EXPECT_TRUE(result.archive);
  EXPECT_EQ(visited, 1);
  EXPECT_THROW(walker.WalkPath(
                   "/nonexistent/x.zip", [](const Member&) { return VisitAnswer::kContinue; },
                   [](const NotScanned&) {}),
               FileError);
}

// A gzip member of its own, made with zlib: `name` and `extra` go into its
// header when not empty, `header_crc` adds the header's CRC.
std::string Gzip(std::string_view content, const std::string& name = "",
                 const std::string& extra = "", bool header_crc = false) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header{};
  std::string name_z = name;  // zlib wants them writable and NUL-ended
  std::string extra_z = extra;
  header.name = name.empty() ? Z_NULL : reinterpret_cast<Bytef*>(name_z.data());
  header.extra = extra.empty() ? Z_NULL : reinterpret_cast<Bytef*>(extra_z.data());
  header.extra_len = static_cast<uInt>(extra.size());
  header.hcrc = header_crc ? 1 : 0;
  EXPECT_EQ(deflateSetHeader(&z, &header), Z_OK);
  std::string out(deflateBound(&z, content.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A bare gzip stream is inflated in one call, and a small file the service
// has read is walked from its bytes in memory: either walk must give
// exactly what libarchive's stream decoder gives, members, digests, events
// and all, for sound streams and for every kind of stream the one-call
// inflate must leave to the stream decoder.
TEST(ArchiveWalker, OneCallInflateAndWalkFromMemoryEqualTheStreamDecoder) {
  const std::string text = "line one\nline two\n";
  std::string big_text;
  for (int i = 0; big_text.size() < 300 * 1024; ++i) big_text += "row " + std::to_string(i) + "\n";
  const std::string gz = Gzip(text);
  std::string bad_crc = gz;
  bad_crc[bad_crc.size() - 8] ^= 1;
  std::string bad_size = gz;
  bad_size[bad_size.size() - 4] ^= 1;
  std::string bad_data = Gzip(big_text);
  bad_data[bad_data.size() / 2] ^= 0x55;
  ArchiveLimits tight_ratio;
  tight_ratio.max_ratio = 1;
  ArchiveLimits small_member;
  small_member.max_file_size = 10;
  ArchiveLimits small_scan;
  small_scan.max_scan_size = 10;
  ArchiveLimits no_entries;
  no_entries.max_files = 0;
  ArchiveLimits flat;
  flat.max_depth = 1;
  struct Case {
    const char* label;
    std::string bytes;
    std::string name;
    ArchiveLimits limits;
  };
  const std::vector<Case> cases = {
      {"plain", gz, "notes.txt.gz", {}},
      {"eicar", Gzip(kEicar), "eicar.com.gz", {}},
      {"named in its header", Gzip(text, "inner.txt", "xx"), "a.gz", {}},
      {"header CRC", Gzip(text, "inner.txt", "", true), "a.gz", {}},
      {"unnamed", gz, "download.bin", {}},
      {"two members", gz + Gzip(kEicar), "two.gz", {}},
      {"two members of one size", gz + gz, "two.gz", {}},
      {"bytes after it", gz + "trailing junk", "junk.gz", {}},
      {"its trailer again after it", gz + gz.substr(gz.size() - 8), "again.gz", {}},
      {"wrong CRC", bad_crc, "crc.gz", {}},
      {"wrong size", bad_size, "size.gz", {}},
      {"damaged data", bad_data, "damaged.gz", {}},
      {"truncated", gz.substr(0, gz.size() - 5), "cut.gz", {}},
      {"header only", gz.substr(0, 12), "head.gz", {}},
      {"empty content", Gzip(""), "empty.gz", {}},
      {"tar inside", WriteTestArchive("ustar", "gzip", DocsAndEicar()), "x.tar.gz", {}},
      {"zip inside", Gzip(WriteTestArchive("zip", "", DocsAndEicar())), "x.zip.gz", {}},
      {"gzip inside", Gzip(Gzip(kEicar)), "x.gz.gz", {}},
      {"in a tar",
       WriteTestArchive("ustar", "", {{"a/notes.gz", gz}, {"b/eicar.gz", Gzip(kEicar)}}),
       "x.tar",
       {}},
      {"cpio magic inside", Gzip(std::string("\xc7\x71", 2) + text), "c.gz", {}},
      {"ends like a zip",
       Gzip(text + std::string("PK\x05\x06", 4) + std::string(18, '\0')),
       "e.gz",
       {}},
      {"zip behind other bytes",
       Gzip("stub\n" + WriteTestArchive("zip", "", DocsAndEicar())),
       "s.gz",
       {}},
      {"text named as a tar", gz, "x.tar.gz", {}},
      {"large", Gzip(big_text), "big.gz", {}},
      {"over the ratio", Gzip(big_text), "big.gz", tight_ratio},
      {"over the member size", gz, "a.gz", small_member},
      {"over the scan size", gz, "a.gz", small_scan},
      {"no entries allowed", gz, "a.gz", no_entries},
      {"depth 1, archive inside", Gzip(WriteTestArchive("zip", "", DocsAndEicar())), "z.gz", flat},
      {"bzip2", WriteTestArchive("raw", "bzip2", {{"data", kEicar}}), "e.bz2", {}},
      {"zip", WriteTestArchive("zip", "", DocsAndEicar()), "x.zip", {}},
      {"no archive", text, "notes.txt", {}},
      {"no archive, zip name", text, "notes.zip", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WalkOptions options;
    options.name = c.name;
    options.limits = c.limits;
    options.extensions = {"ZIP", "TAR"};
    WalkOptions reference_options = options;
    reference_options.stream_decoder_only = true;
    const Seen reference = WalkBytes(c.bytes, reference_options, From::kDescriptor);
    for (const From from : {From::kDescriptor, From::kMemory}) {
      SCOPED_TRACE(from == From::kMemory ? "from memory" : "from a descriptor");
      const Seen seen = WalkBytes(c.bytes, options, from);
      EXPECT_EQ(seen.members, reference.members);
      EXPECT_EQ(seen.md5s, reference.md5s);
      EXPECT_EQ(seen.events, reference.events);
      EXPECT_EQ(seen.kinds, reference.kinds);
      EXPECT_EQ(seen.result.archive, reference.result.archive);
      EXPECT_EQ(seen.result.visited, reference.result.visited);
      EXPECT_EQ(seen.result.bytes, reference.result.bytes);
    }
  }
}

}  // namespace
}  // namespace kx::archives
