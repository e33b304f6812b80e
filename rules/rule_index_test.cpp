/*
 * Pins down which rule lines the index offers the file checker for a given file size and MD5, and
 * which it leaves out. The text-level functions are tested on tables of single lines. The index
 * itself is built over small lists whose line numbers appear in the expected results, so adding or
 * moving a line there shifts those numbers. Because the index reads the list it was built over,
 * each list is filled before Build and left unchanged while its index is walked.
 */
#include "rules/rule_index.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "digests/digests.h"
#include "rules/file_scan_list.h"

namespace kx::rules {
namespace {

// Kept apart from 0, which is a real answer: a line pinning size 0 is a candidate for empty files,
// while this one is a candidate for none.
constexpr std::optional<uint64_t> kNever = std::nullopt;

TEST(CandidateSizeOf, LeavesOutOnlyLinesThatNeverReachTheLibrary) {
  // Only an exact entry pins a size. The range 5 to 9 gives kAnySize although few sizes satisfy
  // it, since a candidate's parameters are still tested in full later. The value $10 is
  // hexadecimal, hence 16.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"File:d,n,\"filesize=182,md5=AB\"", 182},
      {"File:d,n,\"size[file]=7,crc32=AB\"", 7},
      {"File:d,n,\"file.size=$10,md5=AB\"", 16},
      {"File:d,n,\"filesize=abc,md5=AB\"", 0},  // reads 0
      {"File:d,n,\"filesize=5,file.size=5,md5=AB\"", 5},
      {"File:d,n,md5=AB", kAnySize},
      {"File:d,n,\"filesize>=5,filesize<=9,md5=AB\"", kAnySize},
      {"File:d,n,\"filesize!=5,md5=AB\"", kAnySize},
      {"File:d,n,\"FileSize=5,md5=AB\"", kAnySize},  // no size name: all goes to the library
      {"File:d,n,\"xfilesize=5,md5=AB\"", kAnySize},
      {"DownloadFile:n,\"filesize=3,vermd5=AB\"", 3},
      // Never a candidate.
      {"File:d", kNever},                     // does not parse
      {"File:d,n", kNever},                   // no parameters
      {"File:d,n,\"filesize=182\"", kNever},  // nothing left for the library
      {"File:d,n,\"filesize>=1,findtext[searcharea]=x\"", kNever},
      {"File:d,n,filetype=pe", kNever},
      {"File:d,n,\"filesize=5,filesize=6,md5=AB\"", kNever},  // no file has both sizes
      {"File:d,n,\"filesize=-1,md5=AB\"", kNever},
      // "md5" inside the value of a size entry is removed with it.
      {"File:d,n,\"filesize=md5,textgrep=x\"", kNever},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(CandidateSizeOf(line), expected);
  }
}

TEST(RuleIndex, MergesExactAndOtherCandidatesInLineOrder) {
  TAlternativeFileScanList lines;
  for (const char* line : {
           "File:d,a,\"filesize=10,md5=01\"",  // 0
           ":: First",                         // 1
           "File:d,b,md5=02",                  // 2
           "File:d,c,\"filesize=20,md5=03\"",  // 3
           "File:d,e,\"filesize=10,md5=04\"",  // 4
           "File:d,f,filesize=10",             // 5: never
           ":: Second|x",                      // 6
           "File:d,g,crc32=05",                // 7
           "File:d,h,\"filesize=10,md5=06\"",  // 8
       }) {
    // Lines are numbered from 0 in the order added, headers included, and the walks below report
    // these numbers.
    lines.Add(line);
  }
  RuleIndex index;
  index.Build(lines);
  EXPECT_EQ(index.SizedCount(), 4u);
  EXPECT_EQ(index.UnsizedCount(), 2u);
  EXPECT_EQ(index.HeaderCount(), 2u);

  // Holds the index by reference and takes a new cursor on each call, so the same walk also shows
  // the state after Clear.
  auto walk = [&index](uint32_t size) {
    std::vector<uint32_t> visited;
    RuleIndex::Cursor cursor = index.Candidates(size);
    while (auto line = cursor.Next()) visited.push_back(*line);
    return visited;
  };
  EXPECT_EQ(walk(10), (std::vector<uint32_t>{0, 2, 4, 7, 8}));
  EXPECT_EQ(walk(20), (std::vector<uint32_t>{2, 3, 7}));
  EXPECT_EQ(walk(11), (std::vector<uint32_t>{2, 7}));

  EXPECT_EQ(index.ProductOf(lines, 0), "Unknown");
  EXPECT_EQ(index.ProductOf(lines, 2), "First");
  EXPECT_EQ(index.ProductOf(lines, 5), "First");
  EXPECT_EQ(index.ProductOf(lines, 8), "Second|x");

  // The list still holds its headers, so "Unknown" below shows that the product comes from the
  // index's header positions.
  index.Clear();
  EXPECT_EQ(walk(10), std::vector<uint32_t>{});
  EXPECT_EQ(index.ProductOf(lines, 8), "Unknown");
}

TEST(DigestRuleOf, TakesOnlyListsOfSizesAndOneWholeFileDigest) {
  const std::string hex = "83C36C493D7A254F9DE2ED63B3F92548";
  const std::pair<std::string, bool> cases[] = {
      {"File:d,n,md5=" + hex, true},
      {"File:d,n,\"filesize=182,md5=" + hex + "\"", true},
      {"File:d,n,\"md5=" + hex + ",filesize>=5,size[file]<=9\"", true},
      {"DownloadFile:n,md5=83c36c493d7a254f9de2ed63b3f92548", true},
      // Anything else the library decides itself.
      {"File:d,n,\"filesize=182,md5=" + hex + ",crc32=01020304\"", false},
      {"File:d,n,\"md5=" + hex + ",md5=" + hex + "\"", false},
      {"File:d,n,\"md5=" + hex + ",\"", false},  // an empty entry
      {"File:d,n,MD5=" + hex, false},
      {"File:d,n,md5=" + hex.substr(1), false},
      {"File:d,n,endmd5=" + hex, false},
      {"File:d,n,\"FileSize=5,md5=" + hex + "\"", false},             // no size name: two entries
      {"File:d,n,\"filesize=5,filesize=6,md5=" + hex + "\"", false},  // never holds
      {"File:d", false},
  };
  for (const auto& [line, digest_rule] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(DigestRuleOf(line).has_value(), digest_rule);
    if (digest_rule) {
      // One row writes the digest in lower case and must still equal the one made from upper-case
      // digits.
      EXPECT_EQ(DigestRuleOf(line), digests::Md5FromHex(hex));
    }
  }
}

// The digest table reads its rules' digests back from their text.
TEST(DigestInLine, ReadsTheDigestAfterTheLastMd5Entry) {
  const std::string hex = "83C36C493D7A254F9DE2ED63B3F92548";
  // A valid digest too, so the row with two md5 entries fails if the first is read instead of the
  // last.
  const std::string other(32, 'a');
  const std::optional<digests::Md5Digest> digest = digests::Md5FromHex(hex);
  // This lookup goes by text alone, so it accepts a 33rd digit, which is no digest rule. In the
  // "x=md5=zz" row the last "md5=" lies inside another value, and the good digest before it is not
  // used instead.
  const std::pair<std::string, std::optional<digests::Md5Digest>> cases[] = {
      {"File:d,n,md5=" + hex, digest},
      {"File:d,n,\"filesize=182,md5=" + hex + "\"", digest},
      {"File:d,n,\"md5=" + hex + ",filesize>=5,size[file]<=9\"", digest},
      {"File:d,\"md5=" + other + "\",\"md5=" + hex + ",filesize=5\"", digest},
      {"File:d,n,md5=" + hex + "0", digest},  // the first 32 digits
      {"File:d,n,\"md5=" + hex + ",x=md5=zz\"", std::nullopt},
      {"File:d,n,md5=" + hex.substr(1), std::nullopt},
      {"File:d,n,MD5=" + hex, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(DigestInLine(line), expected);
  }
}

TEST(RuleIndex, DigestRulesAreCandidatesOnlyForTheirDigestAndSize) {
  const std::string a(32, 'A');
  const std::string b(32, 'B');
  TAlternativeFileScanList lines;
  for (const std::string& line : {
           "File:d,a,\"filesize=10,md5=" + a + "\"",          // 0
           "File:d,b,md5=" + b,                               // 1
           std::string("File:d,c,\"filesize=10,crc32=03\""),  // 2
           "File:d,e,\"filesize=20,md5=" + a + "\"",          // 3
           "File:d,f,md5=" + a,                               // 4
       }) {
    lines.Add(line);
  }
  const digests::Md5Digest digest_a = *digests::Md5FromHex(a);
  // No line carries this digest, so only the crc32 line can remain for it.
  const digests::Md5Digest digest_c = *digests::Md5FromHex(std::string(32, 'C'));
  RuleIndex index;
  const auto walk = [&index](uint64_t size, const digests::Md5Digest* md5) {
    std::vector<std::pair<uint32_t, bool>> visited;
    RuleIndex::Cursor cursor = index.Candidates(size, md5);
    // Lives across the whole walk, so Next has to write false as well as true: {2, false} follows
    // {0, true} below.
    bool by_digest = false;
    while (auto line = cursor.Next(&by_digest)) visited.emplace_back(*line, by_digest);
    return visited;
  };
  using Visits = std::vector<std::pair<uint32_t, bool>>;

  // Without the table every line is a plain candidate.
  index.Build(lines);
  EXPECT_EQ(index.DigestCount(), 0u);
  EXPECT_EQ(walk(10, &digest_a), (Visits{{0, false}, {1, false}, {2, false}, {4, false}}));

  index.Build(lines, /*digest_rules=*/true);
  EXPECT_EQ(index.DigestCount(), 4u);
  EXPECT_EQ(index.SizedCount() + index.UnsizedCount(), 1u);
  EXPECT_EQ(walk(10, &digest_a), (Visits{{0, true}, {2, false}, {4, true}}));
  EXPECT_EQ(walk(20, &digest_a), (Visits{{3, true}, {4, true}}));
  EXPECT_EQ(walk(10, &digest_c), (Visits{{2, false}}));
  EXPECT_EQ(walk(10, nullptr), (Visits{{2, false}}));
  EXPECT_EQ(walk((uint64_t{1} << 32) + 10, &digest_a), (Visits{{4, true}}));
  EXPECT_TRUE(index.DigestRulesMayHold(11));  // line 1 and 4 have no size

  TAlternativeFileScanList sized;
  sized.Add("File:d,a,\"filesize=10,md5=" + a + "\"");
  // Rebuilt over a list whose one digest rule pins a size, since a single rule without a size
  // makes the answer true for every file.
  index.Build(sized, true);
  EXPECT_TRUE(index.DigestRulesMayHold(10));
  EXPECT_FALSE(index.DigestRulesMayHold(11));
  EXPECT_FALSE(index.DigestRulesMayHold((uint64_t{1} << 32) + 10));
  index.Clear();
  EXPECT_FALSE(index.DigestRulesMayHold(10));
}

}  // namespace
}  // namespace kx::rules
