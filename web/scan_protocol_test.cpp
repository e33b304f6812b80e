#include "web/scan_protocol.h"

#include <gtest/gtest.h>

#include <random>

namespace kx::web {
namespace {

TEST(PercentDecode, OnlyCodesTenAndUpInOneCaseEach) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"C%3A%5CWindows%5Cx.exe", "C:\\Windows\\x.exe"},
      {"c%3a%5cwindows", "c:\\windows"},
      {"a%20b+c", "a b+c"},      // "+" is no blank
      {"%09%0A%0a", "%09\n\n"},  // codes below 10 stay encoded
      {"%5c%5C%5cX", "\\\\\\X"},
      {"%aB%Ab", "%aB%Ab"},  // mixed case stays
      {"%2541", "A"},        // a decoded "%" forms a later escape
      {"%41%25", "A%"},
      {"%FF%ff", "\xFF\xFF"},
      {"%", "%"},
      {"%4", "%4"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PercentDecode(c.in), c.out);
  }
}

TEST(PercentEncode, RoundTripsThroughTheServersDecoding) {
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    const int length = static_cast<int>(random() % 24);
    for (int j = 0; j < length; ++j) {
      char c = static_cast<char>(10 + random() % 246);
      if (c == '%') c = '_';  // a literal "%" before hex digits cannot travel
      text.push_back(c);
    }
    ASSERT_EQ(PercentDecode(PercentEncode(text)), text) << i;
  }
  EXPECT_EQ(PercentEncode("C:\\a b&c?.exe"), "C:\\a%20b%26c%3F.exe");
}

TEST(ParseRequestParameters, SplitsAtAmpersandsOnly) {
  const struct {
    std::string in;
    std::vector<std::string> lines;
  } cases[] = {
      {"filename=C:\\a b.exe", {"filename=C:\\a b.exe"}},
      {"host=x&ip=1.2.3.4", {"host=x", "ip=1.2.3.4"}},
      {"a=1&&b=2", {"a=1", "", "b=2"}},
      {"a=1&", {"a=1", ""}},
      {"\"a=x&y\"&b=2", {"a=x&y", "b=2"}},
      {"\"a=\"\"q\"\"\"", {"a=\"q\""}},
      {"\"a=1\"tail&b", {"a=1", "tail", "b"}},
      {"\"open", {"open"}},
      {"name=\"v\"", {"name=\"v\""}},  // quotes inside a piece stay
      {std::string("a=1\0&b=2", 8), {"a=1"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseRequestParameters(c.in).lines(), c.lines);
  }
  const auto params = ParseRequestParameters("FileName=x&LASSH=abc");
  EXPECT_EQ(params.Value("filename"), "x");
  EXPECT_EQ(params.Value("lassh"), "abc");
  EXPECT_EQ(params.Value("host"), "");
}

// In the service's own lines every escape reads back as one byte: a name
// holding "%0A" is told from one holding a line feed.
TEST(EscapeLineValue, PercentIsEscapedSoThatEscapesAreUnambiguous) {
  EXPECT_EQ(EscapeLineValue("a%0Ab"), "a%250Ab");
  EXPECT_EQ(EscapeLineValue("a\nb"), "a%0Ab");
  EXPECT_EQ(EscapeLineValue("\r\n%"), "%0D%0A%25");
  EXPECT_EQ(EscapeLineValue("plain name.txt"), "plain name.txt");
  EXPECT_EQ(PercentDecode(EscapeLineValue("100% a%0Ab\r\n")), "100% a%0Ab\r\n");
}

TEST(EscapeReplyValue, KeepsRepliesOneLinePerValue) {
  EXPECT_EQ(EscapeReplyValue("a\r\nresult=1"), "a%0D%0Aresult=1");
  EXPECT_EQ(EscapeReplyValue("plain %0A"), "plain %0A");
}

TEST(ScanTookSeconds, RoundsHalvesToEven) {
  using std::chrono::milliseconds;
  EXPECT_EQ(ScanTookSeconds(milliseconds(0)), 0);
  EXPECT_EQ(ScanTookSeconds(milliseconds(499)), 0);
  EXPECT_EQ(ScanTookSeconds(milliseconds(500)), 0);
  EXPECT_EQ(ScanTookSeconds(milliseconds(1500)), 2);
  EXPECT_EQ(ScanTookSeconds(milliseconds(2500)), 2);
  EXPECT_EQ(ScanTookSeconds(milliseconds(2501)), 3);
}

}  // namespace
}  // namespace kx::web
