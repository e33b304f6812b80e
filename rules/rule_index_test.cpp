/*
 * Checks the rule index at two levels: first how a single rule line is classified, then how a
 * built index serves whole lists. A table of lines pins the size, kAnySize or nothing that
 * CandidateSizeOf returns. A small mixed list is then built into a RuleIndex, walked through its
 * cursor for several sizes, asked for products, and finally cleared.
 */
#include "rules/rule_index.h"

#include <gtest/gtest.h>

#include "rules/file_scan_list.h"

namespace kx::rules {
namespace {

constexpr std::optional<uint64_t> kNever = std::nullopt;

TEST(CandidateSizeOf, LeavesOutOnlyLinesThatNeverReachTheLibrary) {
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
  // All rows share one expectation, so the trace is what names the failing rule line.
  for (const auto& [line, expected] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(CandidateSizeOf(line), expected);
  }
}

TEST(RuleIndex, MergesExactAndOtherCandidatesInLineOrder) {
  TAlternativeFileScanList lines;
  // The trailing numbers are positions in the list; the expectations below use them, so inserting
  // or moving a line shifts them all.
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
    lines.Add(line);
  }
  RuleIndex index;
  index.Build(lines);
  EXPECT_EQ(index.SizedCount(), 4u);
  EXPECT_EQ(index.UnsizedCount(), 2u);
  EXPECT_EQ(index.HeaderCount(), 2u);

  // Each call takes a fresh cursor, because Clear below invalidates earlier ones.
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

  index.Clear();
  EXPECT_EQ(walk(10), std::vector<uint32_t>{});
  // The list still holds its headers, but the lookup relies on the index's positions, now gone.
  EXPECT_EQ(index.ProductOf(lines, 8), "Unknown");
}

}  // namespace
}  // namespace kx::rules
