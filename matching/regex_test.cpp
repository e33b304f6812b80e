#include "matching/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kx::matching {
namespace {

using namespace std::string_view_literals;

TEST(RegexSearchTest, Table) {
  const struct {
    std::string_view pattern;
    std::string_view subject;
    bool caseless;
    bool expected;
  } cases[] = {
      {"ad[0-9]{2,3}\\.(com|net)", "www.ad42.net", false, true},
      {"ad[0-9]{2,3}\\.(com|net)", "www.ad4.net", false, false},
      {"AD[0-9]+", "www.ad42.net", false, false},
      {"AD[0-9]+", "www.ad42.net", true, true},
      // Ignoring case folds ASCII letters only (Latin-1 a-umlaut, A-umlaut).
      {"\xc4", "\xe4", true, false},
      // Unanchored search; "^" and "$" hold only at the subject's ends.
      {"example", "www.example.com", false, true},
      {"^example", "www.example.com", false, false},
      {"^b", "a\nb", false, false},
      {"a$", "a\nb", false, false},
      {"a$", "a\n", false, false},
      {"b$", "a\nb", false, true},
      // "." also matches line breaks.
      {"a.b", "a\nb", false, true},
      // Subjects and patterns are byte strings: NUL and high bytes included.
      {"a\\x00b", "xa\0by"sv, false, true},
      {"a\0b"sv, "xa\0by"sv, false, true},
      {"[\\x80-\\xff]", "plain", false, false},
      {"[\\x80-\\xff]", "caf\xe9", false, true},
      // Capture groups do not need room for their offsets.
      {"(a)(b)(c)(d)", "xabcdx", false, true},
      {"", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pattern \"" << c.pattern << "\" subject \"" << c.subject
                                      << "\" caseless " << c.caseless);
    EXPECT_EQ(RegexSearch(c.pattern, c.subject, c.caseless), c.expected);
  }
}

TEST(RegexSearchTest, InvalidPatternCarriesEngineMessageAndOffset) {
  try {
    RegexSearch("ab(cd", "abcd", false);
    FAIL() << "no RegexError";
  } catch (const RegexError& e) {
    EXPECT_EQ(e.pattern(), "ab(cd");
    EXPECT_EQ(e.offset(), 5u);
    EXPECT_NE(e.engine_message().find("missing closing parenthesis"), std::string::npos);
    EXPECT_EQ(std::string(e.what()),
              "invalid regular expression \"ab(cd\" at offset 5: " + e.engine_message());
  }
  EXPECT_THROW(RegexSearch("[a-", "a", true), RegexError);
  EXPECT_THROW(RegexSearch("a{2,1}", "a", false), RegexError);
}

TEST(RegexCacheTest, CompilesEachPatternOnceAndStaysBounded) {
  RegexCache cache(4);
  EXPECT_TRUE(cache.Search("a+b", "xaab", false));
  EXPECT_TRUE(cache.Search("a+b", "ab", false));
  EXPECT_EQ(cache.size(), 1u);
  // The same text, caseless, is another compiled pattern.
  EXPECT_TRUE(cache.Search("a+b", "AB", true));
  EXPECT_FALSE(cache.Search("a+b", "AB", false));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_THROW(cache.Search("(", "", false), RegexError);
  EXPECT_EQ(cache.size(), 2u);

  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10; ++i) {
      const std::string digits = std::to_string(i);
      EXPECT_TRUE(cache.Search("x" + digits, "ax" + digits, false));
      EXPECT_FALSE(cache.Search("x" + digits, "ax", false));
      EXPECT_LE(cache.size(), 4u);
    }
  }
}

// "(x+x+)+y" tries exponentially many splits of the x run before it fails.
constexpr std::string_view kRunaway = "(x+x+)+y";
const std::string kRunawaySubject = std::string(40, 'x') + "z y";

TEST(RegexCacheTest, MatchLimitCountsAsNoMatchAndIsLoggedOnce) {
  RegexCache cache(kRegexCacheCapacity, 10000);
  std::vector<std::string> lines;
  cache.SetLogSink([&lines](std::string_view line) { lines.emplace_back(line); });

  EXPECT_FALSE(cache.Search(kRunaway, kRunawaySubject, false));
  EXPECT_FALSE(cache.Search(kRunaway, kRunawaySubject, false));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(kRunaway), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("counted as no match"), std::string::npos) << lines[0];

  // The pattern still works where it does not run away, and other patterns
  // that hit the limit get their own line.
  EXPECT_TRUE(cache.Search(kRunaway, "xxy", false));
  EXPECT_FALSE(cache.Search(kRunaway, kRunawaySubject, true));
  EXPECT_EQ(lines.size(), 2u);
}

TEST(RegexCacheTest, SharedBetweenThreads) {
  // A cache smaller than the set of patterns, so threads also race on
  // dropping entries the others are using.
  RegexCache cache(2);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, &wrong, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string digit = std::to_string((i + t) % 8);
        const bool caseless = (i & 1) != 0;
        if (!cache.Search("k" + digit + "$", "K" + digit, true)) ++wrong[t];
        if (cache.Search("k" + digit + "$", "K" + digit, caseless) != caseless) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_LE(cache.size(), 2u);
}

}  // namespace
}  // namespace kx::matching
