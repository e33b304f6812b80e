/*
 * Checks the whitelist finder and the writer of its files against images whose right answer is
 * known independently. A fixed key and small helpers build scrambled records by hand, so the
 * expected bytes do not come from the builder under test. Most tests make an image, load it
 * through a temporary folder, a fake file system or memory, and then query the finder. Random
 * digests come from generators with fixed seeds, so a failure repeats on the next run.
 */
#include "rules/brxHashTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "digests/hex.h"
#include "platform/settings.h"
#include "tests/support/fake_file_system.h"
#include "tests/support/temp_dir.h"

namespace kx::rules {
namespace {

using digests::Md5Digest;

// A key whose first byte flips the top bit, so that sorting scrambled
// records would give a different order than sorting digests.
const std::string kKey("\xF0\x13\x5A\xC3\x00\x99\x7E\x21\x42\x84\x08\x10\xFF\x01\x66\xBD", 16);

// The generator is taken by reference so that it advances: successive calls give different
// digests. The cast keeps the low 8 bits of each number drawn.
Md5Digest RandomDigest(std::mt19937& random) {
  Md5Digest digest;
  for (auto& byte : digest) byte = static_cast<uint8_t>(random());
  return digest;
}

Md5Digest FromHex(std::string_view hex) { return digests::Md5FromHex(hex).value(); }

std::string Hex(const Md5Digest& digest) { return digests::DigestToHex(digest); }

// Applies the key without sorting or removing duplicates, which lets tests lay out records in a
// wrong order on purpose.
std::string Scrambled(const Md5Digest& digest) {
  std::string record(kHashTreeRecordSize, '\0');
  for (size_t j = 0; j < record.size(); ++j) record[j] = static_cast<char>(digest[j] ^ kKey[j]);
  return record;
}

// Each call in a test rewrites the same list.rds. Finders returned earlier still answer from their
// own records, because a load reads the whole file into memory.
THashFinder LoadImage(const kx::testing::TempDir& dir, std::string_view image) {
  THashFinder finder(kKey);
  finder.LoadHashFile(dir.Write("list.rds", image));
  return finder;
}

TEST(HashTree, ImageIsSortedUnscrambledDedupedAndScrambled) {
  const Md5Digest low = FromHex("00000000000000000000000000000001");
  const Md5Digest high = FromHex("80000000000000000000000000000000");
  // The input is unsorted and holds a duplicate. Scrambling turns the first bytes 00 and 80 into
  // F0 and 70, so sorting after the XOR would put the two records the other way round.
  EXPECT_EQ(BuildHashTreeImage({high, low, high}, kKey), Scrambled(low) + Scrambled(high));
  EXPECT_EQ(BuildHashTreeImage({}, kKey), "");
  EXPECT_THROW(BuildHashTreeImage({low}, "short"), kx::Error);
}

// The bisection must agree with a plain scan for every size, for listed
// digests, for their neighbours and for strangers.
TEST(HashTree, LookupsAgreeWithALinearScan) {
  kx::testing::TempDir dir;
  std::mt19937 random(5104);
  // Up to two records the bisection loop never runs and only the final tests of both ends answer;
  // three is the first size that enters it. The others include powers of two and their neighbours.
  for (size_t count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 100, 1000, 4097}) {
    SCOPED_TRACE(count);
    std::vector<Md5Digest> listed(count);
    for (auto& digest : listed) digest = RandomDigest(random);
    const THashFinder finder = LoadImage(dir, BuildHashTreeImage(listed, kKey));
    // The builder drops duplicates, so this count also relies on the random digests being
    // distinct.
    EXPECT_EQ(finder.RecordCount(), static_cast<int64_t>(count));

    std::vector<Md5Digest> queries = listed;
    for (const auto& digest : listed) {
      Md5Digest below = digest, above = digest;
      // The byte wraps: a last byte of 00 becomes FF, giving a digest above the listed one. The
      // query is still valid, since the scan supplies the expected answer.
      --below[15];
      ++above[15];
      queries.push_back(below);
      queries.push_back(above);
    }
    for (int i = 0; i < 200; ++i) queries.push_back(RandomDigest(random));
    // The lowest and highest possible digests drive the bisection to either end of the image.
    queries.push_back(Md5Digest{});
    queries.push_back(FromHex("ffffffffffffffffffffffffffffffff"));

    for (const auto& query : queries) {
      const bool scan = std::find(listed.begin(), listed.end(), query) != listed.end();
      ASSERT_EQ(finder.ContainsDigest(Hex(query)), scan) << Hex(query);
      ASSERT_EQ(finder.Contains(query), scan) << Hex(query);
    }
  }
}

TEST(HashTree, ShortAndRaggedFiles) {
  kx::testing::TempDir dir;
  const Md5Digest a = FromHex("0123456789abcdef0123456789abcdef");
  const Md5Digest b = FromHex("fedcba9876543210fedcba9876543210");

  EXPECT_EQ(LoadImage(dir, "").RecordCount(), 0);
  const THashFinder fifteen = LoadImage(dir, Scrambled(a).substr(0, 15));
  EXPECT_EQ(fifteen.RecordCount(), 0);
  // With no whole record the lookup must return before it computes count - 1, which would wrap
  // around to a huge index.
  EXPECT_FALSE(fifteen.ContainsDigest(Hex(a)));

  // 33 bytes: two records and a stray byte that is ignored.
  const THashFinder ragged = LoadImage(dir, Scrambled(a) + Scrambled(b) + "x");
  EXPECT_EQ(ragged.RecordCount(), 2);
  EXPECT_TRUE(ragged.ContainsDigest(Hex(a)));
  EXPECT_TRUE(ragged.ContainsDigest(Hex(b)));
  // Both strangers lie outside the listed range, one below the first record and one above the
  // last.
  EXPECT_FALSE(ragged.ContainsDigest("00000000000000000000000000000000"));
  EXPECT_FALSE(ragged.ContainsDigest("ffffffffffffffffffffffffffffffff"));
  EXPECT_EQ(ragged.TrailingBytes(), 1u);
  EXPECT_EQ(fifteen.TrailingBytes(), 15u);
}

// What the service warns about at start-up: records out of order (in the
// order of the unscrambled digests, which the key's first byte inverts
// here) and a file cut short.
TEST(HashTree, OrderAndTrailingBytesOfTheImage) {
  const Md5Digest a = FromHex("0123456789abcdef0123456789abcdef");
  // Equals a in its first eight bytes, so only the second word orders the two. Scrambled, the last
  // bytes EF and F0 become 52 and 4D, so comparing raw records would reverse them.
  const Md5Digest b = FromHex("0123456789abcdef0123456789abcdf0");
  const Md5Digest c = FromHex("f0000000000000000000000000000000");
  const struct {
    std::string image;
    std::optional<int64_t> out_of_order;
  } cases[] = {
      {"", std::nullopt},
      {Scrambled(a), std::nullopt},
      {Scrambled(a) + Scrambled(a) + Scrambled(b) + Scrambled(c), std::nullopt},
      {Scrambled(b) + Scrambled(a), 1},
      {Scrambled(a) + Scrambled(c) + Scrambled(b) + "xyz", 2},
  };
  for (const auto& c : cases) {
    THashFinder finder(kKey);
    finder.LoadHashImage(c.image);
    // Equal neighbours count as ordered; only a strictly smaller record is reported. In the last
    // case b follows c, hence index 2. The image sizes all differ, so the printed size identifies
    // the failing case.
    EXPECT_EQ(finder.FirstOutOfOrder(), c.out_of_order) << c.image.size();
    EXPECT_EQ(finder.TrailingBytes(), c.image.size() % 16);
  }
}

TEST(HashTree, DigestTexts) {
  kx::testing::TempDir dir;
  // The leading 00 matters: the case that starts with "zz" can only match because those characters
  // read as 0.
  const Md5Digest listed = FromHex("00a1b2c3d4e5f60718293a4b5c6d7e8f");
  const THashFinder finder = LoadImage(dir, BuildHashTreeImage({listed}, kKey));
  const struct {
    std::string text;
    bool found;
  } cases[] = {
      {"00a1b2c3d4e5f60718293a4b5c6d7e8f", true},
      {"00A1B2C3D4E5F60718293A4B5C6D7E8F", true},
      {"00A1b2C3d4E5f60718293a4B5c6D7e8F", true},
      {"00a1b2c3d4e5f60718293a4b5c6d7e8fZ", true},  // 33: the last character is unpaired
      {"zza1b2c3d4e5f60718293a4b5c6d7e8f", true},   // no hex digit reads as 0
      {"00a1b2c3d4e5f60718293a4b5c6d7e80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(finder.ContainsDigest(c.text), c.found);
  }

  // These have 31, 0 and 34 characters, which make 15, 0 and 17 pairs instead of 16.
  for (const std::string bad :
       {"00a1b2c3d4e5f60718293a4b5c6d7e8", "", "00a1b2c3d4e5f60718293a4b5c6d7e8f00"}) {
    SCOPED_TRACE(bad);
    try {
      finder.ContainsDigest(bad);
      ADD_FAILURE() << "no error";
    } catch (const EInvalidDigest& e) {
      EXPECT_EQ(std::string(e.what()), bad + " is not a valid MD5 digest!");
    }
  }
  // Even an empty finder checks the text first.
  EXPECT_THROW(THashFinder(kKey).ContainsDigest("abc"), EInvalidDigest);
}

TEST(HashTree, FailedLoadLeavesTheFinderAsItWas) {
  kx::testing::TempDir dir;
  const Md5Digest listed = FromHex("0123456789abcdef0123456789abcdef");
  THashFinder finder = LoadImage(dir, BuildHashTreeImage({listed}, kKey));

  EXPECT_THROW(finder.LoadHashFile(dir.path() + "/missing.rds"), kx::FileError);
  // A folder opens but cannot be read.
  EXPECT_THROW(finder.LoadHashFile(dir.MakeDir("folder")), kx::FileError);
  // Both failures are thrown before the bytes are appended to the image, so the earlier record
  // must still be there.
  EXPECT_EQ(finder.RecordCount(), 1);
  EXPECT_TRUE(finder.Contains(listed));
  EXPECT_THROW(THashFinder("0123456789abcde"), kx::Error);
}

// A disk that fails part way through a whitelist: the load says why and
// where, and none of the records read before the failure joins the finder.
TEST(HashTree, ReadThatFailsHalfWayAddsNothing) {
  std::mt19937 random(5);
  std::vector<Md5Digest> digests(1000);
  for (auto& digest : digests) digest = RandomDigest(random);
  kx::testing::FakeFileSystem fs;
  fs.AddFile("/kx/PosOS.rds", BuildHashTreeImage(digests, kKey));
  // The fault comes after 8000 of 16000 bytes, on a record boundary, so a partial load would look
  // like 500 sound records.
  fs.FailReadAfter("/kx/PosOS.rds", 500 * kHashTreeRecordSize);

  THashFinder finder(kKey);
  try {
    finder.LoadHashFile(fs, "/kx/PosOS.rds");
    ADD_FAILURE() << "the load went through";
  } catch (const kx::FileError& e) {
    // A failed read reports the system's error text; a file that merely ends early would give a
    // byte count instead.
    EXPECT_STREQ(e.what(), "cannot read hash tree file /kx/PosOS.rds: Input/output error");
  }
  EXPECT_EQ(finder.RecordCount(), 0);
  EXPECT_FALSE(finder.Contains(digests[0]));

  fs.ClearFaults();
  finder.LoadHashFile(fs, "/kx/PosOS.rds");
  // Loads append, so anything kept from the failed attempt would push the count above 1000.
  EXPECT_EQ(finder.RecordCount(), 1000);
  EXPECT_TRUE(finder.Contains(digests[0]));
}

// More than one 15 MiB load chunk.
TEST(HashTree, LargeFileLoadsWhole) {
  kx::testing::TempDir dir;
  // At 16 bytes each this makes 17,600,000 bytes, against a chunk of 15,728,640, so the load needs
  // a second chunk.
  std::vector<Md5Digest> listed(1'100'000);
  for (size_t i = 0; i < listed.size(); ++i) {
    auto& digest = listed[i];
    for (size_t j = 0; j < 8; ++j) digest[j] = static_cast<uint8_t>((i * 2654435761u) >> (j * 3));
    // The second half holds the index itself, lowest byte first. That makes every digest unique,
    // without which the writer would drop some and return a smaller count.
    for (size_t j = 8; j < 16; ++j) digest[j] = static_cast<uint8_t>(i >> ((j - 8) * 8));
  }
  const std::string path = dir.path() + "/big.rds";
  EXPECT_EQ(WriteHashTreeFile(path, listed, kKey), listed.size());
  THashFinder finder(kKey);
  finder.LoadHashFile(path);
  ASSERT_EQ(finder.RecordCount(), static_cast<int64_t>(listed.size()));
  for (size_t i = 0; i < listed.size(); i += 997) ASSERT_TRUE(finder.Contains(listed[i])) << i;
  // The stride of 997 stops at index 1,099,691, so the last digest needs its own check.
  EXPECT_TRUE(finder.Contains(listed.back()));
}

TEST(HashTree, WriterDropsDuplicatesAndReplacesTheFile) {
  kx::testing::TempDir dir;
  const std::string path = dir.Write("list.rds", "old content");
  const Md5Digest a = FromHex("0123456789abcdef0123456789abcdef");
  // The result counts records written after duplicates are removed, not digests passed in.
  EXPECT_EQ(WriteHashTreeFile(path, {a, a, a}, kKey), 1u);
  EXPECT_EQ(dir.Read("list.rds"), Scrambled(a));
}

TEST(HashTree, KeyFromSettings) {
  const auto settings = platform::Settings::Parse(
      "[keys]\nhashtree_key = F0135AC300997E2142840810FF0166BD\n", "test.conf");
  // The key contains a zero byte, so this also shows that the decoded string is not cut short
  // there.
  EXPECT_EQ(HashTreeKeyFromSettings(settings), kKey);
  EXPECT_THROW(HashTreeKeyFromSettings(platform::Settings::Parse("[keys]\n", "test.conf")),
               kx::SettingsError);
}

}  // namespace
}  // namespace kx::rules
