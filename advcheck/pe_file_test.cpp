/*
 * Exercises the executable reader on images built in memory, so the expected offsets follow from a
 * known layout. One well-equipped image is the common starting point: it is read as it stands in
 * PE32 and PE32+ form, then copies of it are patched, cut short or scrambled. The patches use
 * literal file offsets of the PE32 layout, so a change to the writer's headers must be matched
 * here. The version block is also parsed by itself.
 */
#include "advcheck/pe_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "advcheck/test_pe_writer.h"

namespace kx::advcheck {
namespace {

using testpe::BuildVersionInfo;
using testpe::TestPeWriter;

std::string Le32(size_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// The cast to uint8_t keeps a char of 0x80 or more from being sign-extended over the bytes already
// shifted in.
uint32_t Le32At(std::string_view bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

TestPeWriter FullWriter() {
  TestPeWriter writer;
  writer.sections = {{".text", std::string(100, '\x90'), 0x60000020},
                     {".data", "data section", 0xC0000040}};
  writer.entry_offset = 8;
  writer.exports = {"Gamma", "Alpha", "Beta"};
  writer.resources = {{{16, ""},
                       {1, ""},
                       BuildVersionInfo({{"CompanyName", "Example Corp"}, {"FileVersion", "1.2"}})},
                      {{2, ""}, {0, "LOGO"}, "bitmap bytes"},
                      {{0, "CUSTOM"}, {7, ""}, "custom data"}};
  // With its 8-byte header the entry takes 48 bytes, a multiple of 8, so no padding follows the 40
  // bytes.
  writer.certificate = std::string(40, '\x30');  // not a valid PKCS#7: only its place matters here
  return writer;
}

TEST(PeFileTest, ReadsWhatTheWriterBuilt) {
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "PE32+" : "PE32");
    TestPeWriter writer = FullWriter();
    writer.pe32_plus = wide;
    // Kept in a named variable because the views taken from pe below point into it; a temporary
    // would be gone once Parse had returned.
    const std::string image = writer.Build();
    const auto pe = PeFile::Parse(image);
    ASSERT_TRUE(pe);
    EXPECT_EQ(pe->is_pe32_plus(), wide);
    EXPECT_EQ(pe->timestamp(), writer.timestamp);
    EXPECT_EQ(pe->checksum(), writer.checksum);
    EXPECT_EQ(pe->linker_major(), 9);
    // Entry offset 8 added to the first section's address 0x1000; that section is stored at 0x400,
    // hence 0x408 in the file.
    EXPECT_EQ(pe->entry_point(), 0x1008u);
    EXPECT_EQ(pe->AddressToOffset(0x1008), 0x408u);

    ASSERT_EQ(pe->sections().size(), 4u);
    EXPECT_EQ(pe->sections()[1].name, ".data");
    EXPECT_EQ(pe->sections()[1].virtual_address, 0x2000u);
    EXPECT_EQ(pe->sections()[1].raw_offset, 0x600u);
    // Only 12 bytes are compared, since the writer states a raw size of 0x200 for this section and
    // fills the rest with zeros.
    EXPECT_EQ(pe->SectionData(*pe->FindSection(".data"))->substr(0, 12), "data section");
    EXPECT_EQ(pe->section_table().size(), 4u * 40);

    ASSERT_TRUE(pe->has_exports());
    EXPECT_EQ(pe->export_names(), (std::vector<std::string>{"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(pe->export_function_count(), 3u);

    EXPECT_EQ(pe->resource_type_count(), 3u);
    const PeResource* logo = pe->FindResource({false, 2, {}}, {true, 0, "logo"});
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(logo->data, "bitmap bytes");
    const PeResource* custom = pe->FindResource({true, 0, "custom"}, {false, 7, {}});
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->size, 11u);

    ASSERT_TRUE(pe->version());
    EXPECT_EQ(pe->version()->fixed.size(), 52u);
    EXPECT_EQ(pe->version()->strings,
              (std::vector<std::pair<std::string, std::string>>{{"CompanyName", "Example Corp"},
                                                                {"FileVersion", "1.2"}}));
    EXPECT_TRUE(pe->has_certificate_table());
    EXPECT_EQ(pe->signature(), std::string(40, '\x30'));
  }
}

// Offsets in the cases: 0x80 holds the signature, 0x94 the stated optional header size (224, here
// lowered to 16) and 0x98 the optional header's kind. A signature two bytes before the end has
// room for only half of its four bytes, and the cut at 0xA0 leaves 8 bytes of optional header.
TEST(PeFileTest, RejectsWhatIsNoExecutable) {
  std::string good = FullWriter().Build();
  auto patched = [&](size_t at, std::string bytes) {
    std::string image = good;
    image.replace(at, bytes.size(), bytes);
    return image;
  };
  const struct {
    const char* what;
    std::string image;
  } cases[] = {
      {"empty", ""},
      {"MZ alone", "MZ"},
      {"no MZ", patched(0, "ZM")},
      {"header offset beyond the end", patched(0x3C, std::string("\xFF\xFF\xFF\x7F", 4))},
      {"signature across the end", patched(0x3C, Le32(good.size() - 2))},
      {"no PE signature", patched(0x80, "PX")},
      {"unknown optional header", patched(0x98, std::string("\x07\x01", 2))},
      {"optional header stated too short", patched(0x94, std::string("\x10\x00", 2))},
      {"cut inside the optional header", good.substr(0, 0xA0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(PeFile::Parse(c.image));
  }
}

TEST(PeFileTest, DamagedPartsAreAbsentNotFatal) {
  const std::string good = FullWriter().Build();
  const auto pe = PeFile::Parse(good);
  ASSERT_TRUE(pe);
  const uint64_t exports = *pe->AddressToOffset(pe->directory(0).first);
  const uint64_t resources = *pe->AddressToOffset(pe->directory(2).first);
  // The security directory holds a file offset, not an address, so it goes without
  // AddressToOffset.
  const uint64_t certificate = pe->directory(4).first;

  {
    SCOPED_TRACE("four billion exported names");
    std::string image = good;
    image.replace(exports + 24, 4, std::string("\xFF\xFF\xFF\xFF", 4));
    const auto damaged = PeFile::Parse(image);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(damaged->has_exports());
    EXPECT_EQ(damaged->resources().size(), 3u);
  }
  {
    SCOPED_TRACE("export names that all point at one long name");
    TestPeWriter writer = FullWriter();
    writer.exports = {"A", "B", std::string(3000, 'L')};
    std::string image = writer.Build();
    const auto parsed = PeFile::Parse(image);
    const uint64_t directory = *parsed->AddressToOffset(parsed->directory(0).first);
    // Offset 32 holds the address of the name table. The names sort as A, B, L..., so the third
    // entry, at table + 8, is the long one; with all three pointing at it, 9000 bytes of names
    // would come from 3000 stored ones.
    const uint64_t table = *parsed->AddressToOffset(Le32At(image, directory + 32));
    const std::string long_name = image.substr(table + 8, 4);
    image.replace(table, 4, long_name);
    image.replace(table + 4, 4, long_name);
    const auto damaged = PeFile::Parse(image);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(damaged->has_exports());
  }
  {
    SCOPED_TRACE("a resource directory that contains itself");
    std::string image = good;
    // Second field of the root's first entry: the high bit means a subdirectory and offset 0 is
    // the root itself, so following it leads back to the start.
    image.replace(resources + 16 + 4, 4, std::string("\x00\x00\x00\x80", 4));
    const auto damaged = PeFile::Parse(image);
    ASSERT_TRUE(damaged);
    EXPECT_LE(damaged->resources().size(), 3u);
  }
  {
    SCOPED_TRACE("a certificate longer than its table");
    std::string image = good;
    // States 4096 bytes for an entry whose table has 48.
    image.replace(certificate, 4, std::string("\x00\x10\x00\x00", 4));
    const auto damaged = PeFile::Parse(image);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(damaged->has_certificate_table());
    EXPECT_TRUE(damaged->signature().empty());
  }
  {
    SCOPED_TRACE("a section whose data lies beyond the end");
    std::string image = good;
    // PointerToRawData, 20 bytes into the second 40-byte section header; the table starts at 0x178
    // in a PE32 image.
    image.replace(0x178 + 40 + 20, 4, std::string("\x00\x00\x00\x7F", 4));
    const auto damaged = PeFile::Parse(image);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(damaged->SectionData(damaged->sections()[1]));
  }
}

// Cut at every length and with random bytes changed, a valid image must
// parse or be refused, never read out of bounds (the fuzz target and the
// sanitizer builds check the reads; this keeps the cases in every build).
TEST(PeFileTest, TruncatedOrScrambledImagesNeverCrash) {
  const std::string good = FullWriter().Build();
  for (size_t length = 0; length <= good.size(); ++length) {
    const auto pe = PeFile::Parse(std::string_view(good).substr(0, length));
    if (pe) {
      for (const PeSection& s : pe->sections()) (void)pe->SectionData(s);
    }
  }
  // The fixed seed makes a failing round come back on the next run of the same build.
  std::mt19937 random(7);
  for (int round = 0; round < 2000; ++round) {
    std::string image = good;
    for (int flips = 0; flips < 8; ++flips) {
      // Mostly the headers and directories, where offsets live.
      const size_t at = random() % (random() % 2 ? 0x400 : image.size());
      image[at] = static_cast<char>(random());
    }
    (void)PeFile::Parse(image);
  }
}

TEST(PeFileTest, VersionBlockWithoutFixedPartOrStrings) {
  const std::string block = BuildVersionInfo({{"ProductName", "Thing"}});
  const auto info = ParseVersionInfo(block);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->whole.size(), block.size());
  EXPECT_EQ(info->fixed.substr(0, 4), std::string("\xBD\x04\xEF\xFE", 4));
  // The 6-byte header and the key of 32 bytes with its NUL make 38, padded to 40; the fixed part
  // of 52 ends at 92. Byte 40, changed below, is thus the first of the signature.
  EXPECT_EQ(info->rest, std::string_view(block).substr(92));
  // A wrong signature leaves no fixed part; the strings still read.
  std::string wrong = block;
  wrong[40] = 'X';
  ASSERT_TRUE(ParseVersionInfo(wrong));
  EXPECT_TRUE(ParseVersionInfo(wrong)->fixed.empty());
  EXPECT_EQ(ParseVersionInfo(wrong)->strings.size(), 1u);
  EXPECT_FALSE(ParseVersionInfo("\x02"));
}

}  // namespace
}  // namespace kx::advcheck
