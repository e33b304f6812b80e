/*
 * Checks splitting and joining of comma texts with tables of exact cases, then checks with random
 * lists that the two undo each other. The tables fix the edge rules for blanks, quotes, trailing
 * commas and NUL bytes, while the random lists look for combinations the tables miss.
 */
#include "rules/comma_text.h"

#include <gtest/gtest.h>

#include <random>

namespace kx::rules {
namespace {

using Entries = std::vector<std::string>;

TEST(CommaText, Split) {
  const struct {
    // A std::string rather than a C string, because two cases hold a NUL inside their 7 bytes and
    // must keep what follows it.
    std::string text;
    Entries entries;
  } cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a", {"a"}},
      {" a , b ", {"a", "b"}},
      // Unquoted blanks separate like commas; quotes keep them.
      {"My File,x", {"My", "File", "x"}},
      {R"("My File",x)", {"My File", "x"}},
      {"a\tb\r\nc", {"a", "b", "c"}},
      {"a ,b", {"a", "b"}},
      // Empty entries and the trailing-comma rule.
      {"a,,b", {"a", "", "b"}},
      {",a", {"", "a"}},
      {"a,", {"a", ""}},
      {",", {"", ""}},
      {"a, ", {"a"}},
      {R"("")", {""}},
      {R"(a,"")", {"a", ""}},
      // Quoting.
      {R"("a""b")", {"a\"b"}},
      {R"("a,b" c)", {"a,b", "c"}},
      {R"("ab"cd,e)", {"ab", "cd", "e"}},
      {R"("unclosed, text)", {"unclosed, text"}},
      {R"("ab"")", {"ab\""}},
      {R"(a"b)", {"a\"b"}},
      // Bytes above 127 are ordinary characters, not blanks.
      {"a\xA0"
       "b,\xE9",
       {"a\xA0"
        "b",
        "\xE9"}},
      // A NUL ends the text.
      {std::string("a,b\0c,d", 7), {"a", "b"}},
      {std::string("\"a\0b\",c", 7), {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitCommaText(c.text), c.entries);
  }
}

// The outer quotes shield the comma in the third field, so the first split gives three fields and
// a second split of the last gives its two parameters.
TEST(CommaText, RuleFieldsSplitTwice) {
  const auto fields = SplitCommaText(
      R"("<$FILE_DATA>","<$WINDIR>\Malware.txt","filesize=182,md5=83C36C493D7A254F9DE2ED63B3F92548")");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0], "<$FILE_DATA>");
  EXPECT_EQ(fields[1], R"(<$WINDIR>\Malware.txt)");
  EXPECT_EQ(SplitCommaText(fields[2]),
            (Entries{"filesize=182", "md5=83C36C493D7A254F9DE2ED63B3F92548"}));
}

// The entry with a NUL is written whole, in quotes, but would not split back, because a split
// stops at the NUL.
TEST(CommaText, Join) {
  const struct {
    Entries entries;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{""}, R"("")"},
      {{"a"}, "a"},
      {{"filesize>100", "md5=ABC"}, "filesize>100,md5=ABC"},
      {{"a", ""}, "a,"},
      {{"", ""}, ","},
      {{"", "a"}, ",a"},
      {{"My File"}, R"("My File")"},
      {{"a\"b"}, R"("a""b")"},
      {{"x,y", "z"}, R"("x,y",z)"},
      {{"tab\there"}, "\"tab\there\""},
      {{std::string("a\0b", 3)}, std::string("\"a\0b\"", 5)},
      {{"\xE9=\xA0"}, "\xE9=\xA0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(JoinCommaText(c.entries), c.text);
  }
}

// Whatever a list holds (short of a NUL), writing it and splitting the text
// gives the same entries in the same order.
TEST(CommaText, JoinThenSplitGivesTheEntriesBack) {
  // Mostly characters with a meaning to the splitter, so that short entries hit quoting often; NUL
  // is left out because it cannot make the round trip.
  const std::string alphabet = "ab =,\"\t\xE9\x01";
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<size_t> count(0, 5);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 5000; ++round) {
    // The range 0 to 5 serves for list and entry lengths alike, so empty lists and empty entries
    // both turn up.
    Entries entries(count(random));
    for (auto& entry : entries) {
      const size_t length = count(random);
      for (size_t i = 0; i < length; ++i) entry.push_back(alphabet[pick(random)]);
    }
    const std::string text = JoinCommaText(entries);
    SCOPED_TRACE(text);
    ASSERT_EQ(SplitCommaText(text), entries);
  }
}

}  // namespace
}  // namespace kx::rules
