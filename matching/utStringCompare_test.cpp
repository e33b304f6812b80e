#include "matching/utStringCompare.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "digests/ascii.h"
#include "matching/regex.h"

namespace kx::matching {
namespace {

using namespace std::string_view_literals;

struct WildcardCase {
  std::string_view text;
  std::string_view pattern;
  bool ignore_case;
  bool expected;
};

TEST(MatchesWildcardTest, Table) {
  const std::string many_a(200, 'a');
  const std::string many_a_then_b = many_a + "b";
  const std::string many_stars = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const WildcardCase cases[] = {
      // Host names in capitals match small letters only when case is ignored.
      {"ads.example.com", "*.EXAMPLE.COM", true, true},
      {"ads.example.com", "*.EXAMPLE.COM", false, false},
      {"ADS.EXAMPLE.COM", "ads.example.com", true, true},
      // Bytes above 127 compare exactly, also when case is ignored (Latin-1
      // a-umlaut against A-umlaut).
      {"\xe4rger", "\xc4RGER", true, false},
      {"\xe4rger", "\xe4RGER", true, true},
      // Star, word, question mark, word, star: the two words one character
      // apart anywhere in the text.
      {"xxfoo-barxx", "*foo?bar*", false, true},
      {"foo-bar", "*foo?bar*", false, true},
      {"foobar", "*foo?bar*", false, false},
      {"foo--bar", "*foo?bar*", false, false},
      // "*word*" is a substring test.
      {"C:\\Windows\\evil.dll", "*\\EVIL.*", true, true},
      {"abc", "*abc*", false, true},
      {"ab", "*abc*", false, false},
      // Empty patterns and lone stars.
      {"", "", false, true},
      {"a", "", false, false},
      {"", "*", false, true},
      {"anything", "*", false, true},
      {"", "**", false, false},
      {"a", "**", false, false},
      {"", "***", false, false},
      {"a", "***", false, true},
      // A star left over at the end of the text matches only when it is the
      // pattern's last character and stands alone.
      {"a", "a*", false, true},
      {"a", "a**", false, false},
      {"ab", "a**", false, true},
      {"a", "*a**", false, false},
      {"ab", "*a**", false, true},
      // "?" is exactly one character; the whole text must match.
      {"abc", "a?c", false, true},
      {"ac", "a?c", false, false},
      {"", "?", false, false},
      {"abcd", "abc", false, false},
      {"abc", "abcd", false, false},
      {"a*b", "a?b", false, true},
      {"axxb", "a*b", false, true},
      // A NUL byte ends both texts.
      {"bad.example\0tail"sv, "bad.example", false, true},
      {"bad.example", "bad\0ignored"sv, false, false},
      {"bad", "bad\0ignored"sv, false, true},
      // Many stars stay fast (the plain recursion would take ages here).
      {many_a, many_stars, false, false},
      {many_a_then_b, many_stars, false, true},
  };
  for (const WildcardCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "text \"" << c.text << "\" pattern \"" << c.pattern
                                      << "\" ignore_case " << c.ignore_case);
    EXPECT_EQ(MatchesWildcard(c.text, c.pattern, c.ignore_case), c.expected);
  }
}

// The rule language's definition, written as plainly as it reads.
bool ReferenceW(std::string_view t, std::string_view p) {
  if (p == "*") return true;
  if (t.empty()) return p.empty();
  if (!p.empty() && p.front() == '*')
    return ReferenceW(t, p.substr(1)) || ReferenceW(t.substr(1), p);
  if (p.empty() || (p.front() != '?' && p.front() != t.front())) return false;
  return ReferenceW(t.substr(1), p.substr(1));
}

bool ReferenceWildcard(std::string t, std::string p, bool ignore_case) {
  if (ignore_case) {
    t = digests::AsciiUpper(t);
    p = digests::AsciiUpper(p);
  }
  if (p.size() > 1 && p.front() == '*' && p.back() == '*') {
    const std::string inner = p.substr(1, p.size() - 2);
    if (inner.find_first_of("?*") != std::string::npos) return ReferenceW(t, p);
    return !inner.empty() && t.find(inner) != std::string::npos;
  }
  if (p.empty()) return t.empty();
  if (p == "*") return true;
  return ReferenceW(t, p);
}

std::string RandomText(std::mt19937& rng, std::string_view alphabet, size_t max_length) {
  std::uniform_int_distribution<size_t> length(0, max_length);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out(length(rng), ' ');
  for (char& c : out) c = alphabet[pick(rng)];
  return out;
}

TEST(MatchesWildcardTest, AgreesWithRecursiveDefinition) {
  std::mt19937 rng(20240611);
  for (int i = 0; i < 100000; ++i) {
    const std::string text = RandomText(rng, "abAB", 8);
    const std::string pattern = RandomText(rng, "aAb**??", 7);
    const bool ignore_case = (i & 1) != 0;
    ASSERT_EQ(MatchesWildcard(text, pattern, ignore_case),
              ReferenceWildcard(text, pattern, ignore_case))
        << "text \"" << text << "\" pattern \"" << pattern << "\" ignore_case " << ignore_case;
  }
}

TEST(BoyerMooreContainsTest, Table) {
  const WildcardCase cases[] = {
      {"", "", false, true},  // the empty pattern occurs everywhere
      {"abc", "", false, true},
      {"", "a", false, false},
      {"hello world", "o w", false, true},
      {"hello world", "O W", false, false},
      {"hello world", "O W", true, true},
      {"\xe4rger", "\xc4R", true, false},
      {"ab", "abc", false, false},
      {"abcabd", "abd", false, true},
      {"a\0b\0c"sv, "b\0c"sv, false, true},  // whole texts, NUL bytes included
      {"aaaaaaab", "aab", false, true},
  };
  for (const WildcardCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "text \"" << c.text << "\" pattern \"" << c.pattern
                                      << "\" ignore_case " << c.ignore_case);
    EXPECT_EQ(BoyerMooreContains(c.text, c.pattern, c.ignore_case), c.expected);
  }
}

TEST(BoyerMooreContainsTest, AgreesWithFind) {
  std::mt19937 rng(77);
  for (int i = 0; i < 50000; ++i) {
    const std::string text = RandomText(rng, "abcAB\0\xe4"sv, 24);
    const std::string pattern = RandomText(rng, "abcAB\0\xe4"sv, 5);
    const bool ignore_case = (i & 1) != 0;
    const bool expected =
        ignore_case
            ? digests::AsciiUpper(text).find(digests::AsciiUpper(pattern)) != std::string::npos
            : text.find(pattern) != std::string::npos;
    ASSERT_EQ(BoyerMooreContains(text, pattern, ignore_case), expected)
        << "text \"" << text << "\" pattern \"" << pattern << "\" ignore_case " << ignore_case;
  }
}

// Long texts over few letters make the rarest byte common, so that the
// search also goes on with memmem; positions, not only yes or no, as find
// gives them.
TEST(FindBytesTest, AgreesWithFindOnLongTexts) {
  std::mt19937 rng(78);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = RandomText(rng, i % 2 ? "ab\0"sv : "abcdefgh\xff"sv, 6000);
    const std::string pattern = RandomText(rng, "ab\0"sv, 1 + i % 9);
    ASSERT_EQ(FindBytes(text, pattern), text.find(pattern))
        << "text size " << text.size() << " pattern \"" << pattern << "\"";
  }
  EXPECT_EQ(FindBytes("", ""), 0u);
  EXPECT_EQ(FindBytes("abc", "abcd"), std::string_view::npos);
  EXPECT_EQ(FindBytes(std::string(10000, 'a') + "b", "ab"), 9999u);
}

struct PatternCase {
  std::string_view text;
  std::string_view pattern;
  bool expected;
};

// Every caller in the system asks with ignore_case and wildcards by default.
TEST(MatchesPatternTest, PrefixesChooseTheComparison) {
  const PatternCase cases[] = {
      // No prefix: the default kind (wildcards).
      {"ads.example.com", "*.EXAMPLE.COM", true},
      {"ads.example.com", "example", false},
      // Substring: an empty pattern or text never matches.
      {"www.example.com", "<substr>AMPLE", true},
      {"www.example.com", "<substr>", false},
      {"", "<substr>", false},
      {"", "<substr>x", false},
      // Boyer-Moore: an empty pattern matches every text.
      {"www.example.com", "<bm>AMPLE", true},
      {"www.example.com", "<bm>", true},
      {"", "<bm>", true},
      {"www.example.com", "<bm>xample.net", false},
      // Only one prefix is removed; the rest is the pattern's text.
      {"<bm>abc", "<wc><bm>abc", true},
      {"abc", "<wc><bm>abc", false},
      {"abc", "<wc>A?C", true},
      // A prefix in another letter case is no prefix: "<WC>abc" is a
      // wildcard pattern that must match the whole text.
      {"<wc>abc", "<WC>abc", true},
      {"abc", "<WC>abc", false},
      {"abc", "<BM>b", false},
      // Boolean rules (parsing details in TCompareRuleTest).
      {"adware installer", "<bool>spyware adware", true},
      {"toolbar", "<bool>spyware adware", false},
      {"spyware", "<bool>spy NOT", true},
      {"spyware", "<bool>spy OR", true},
      {"spyware", "<bool>spy AND", true},
      {"adware", "<bool>NOT spy", true},
      {"spyware", "<bool>NOT spy", false},
      {"get a free trial now", "<bool>\"FREE TRIAL\"", true},
      {"trial free", "<bool>\"free trial\"", false},
      {"a", "<bool>a OR b AND c", false},  // (a OR b) AND c
      {"a c", "<bool>a OR b AND c", true},
      {"x", "<bool>", false},
      {"", "<bool>", false},
      // Regular expressions: unanchored, caseless when asked.
      {"www.AD42.example", "<regexpr>ad[0-9]+\\.", true},
      {"www.example", "<regexpr>ad[0-9]+\\.", false},
      {"anything", "<regexpr>", true},
  };
  for (const PatternCase& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "text \"" << c.text << "\" pattern \"" << c.pattern << "\"");
    EXPECT_EQ(MatchesPattern(c.text, c.pattern, true, CompareKind::kWildcard), c.expected);
  }
}

TEST(MatchesPatternTest, CaseIsKeptWhenNotIgnored) {
  for (std::string_view pattern :
       {"*EXAMPLE*", "<substr>EXAMPLE", "<bm>EXAMPLE", "<bool>EXAMPLE", "<regexpr>EXAMPLE"}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(MatchesPattern("www.example.com", pattern, false, CompareKind::kWildcard));
    EXPECT_TRUE(MatchesPattern("www.EXAMPLE.com", pattern, false, CompareKind::kWildcard));
  }
}

TEST(MatchesPatternTest, DefaultKindAppliesWithoutPrefix) {
  EXPECT_TRUE(MatchesPattern("www.example.com", "ample", true, CompareKind::kSubstring));
  EXPECT_TRUE(MatchesPattern("www.example.com", "ample", true, CompareKind::kBoyerMoore));
  EXPECT_TRUE(MatchesPattern("www.example.com", "ample NOT net", true, CompareKind::kBoolean));
  EXPECT_TRUE(MatchesPattern("www.example.com", "^w+\\.", true, CompareKind::kRegularExpression));
  EXPECT_FALSE(MatchesPattern("www.example.com", "ample", true, CompareKind::kWildcard));
  // A kind value the rule language does not define matches nothing.
  EXPECT_FALSE(MatchesPattern("abc", "abc", true, static_cast<CompareKind>(9)));
  EXPECT_TRUE(MatchesPattern("abc", "<wc>abc", true, static_cast<CompareKind>(9)));
}

TEST(MatchesPatternTest, InvalidExpressionThrowsAtEveryComparison) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(MatchesPattern("abc", "<regexpr>a(b", true, CompareKind::kWildcard), RegexError);
  }
}

// Each item as operator ('&' or '|'), '!' when negated, then its text.
std::string Describe(const TCompareRule& rule) {
  std::string out;
  for (size_t i = 0; i < rule.Count(); ++i) {
    const TCompareRuleItem& item = rule.Items(i);
    if (!out.empty()) out += ' ';
    out += item.op == CompareOperator::kAnd ? '&' : '|';
    if (item.negate) out += '!';
    out += item.text;
  }
  return out;
}

TEST(TCompareRuleTest, ParseTable) {
  const struct {
    std::string_view pattern;
    std::string_view items;
  } cases[] = {
      {"spy ware", "|spy |ware"},
      {"spy  ware ", "|spy |ware"},
      {"spy AND ware", "|spy &ware"},
      {"spy and not ware or ad", "|spy &!ware |ad"},
      {"\"free trial\" adware", "|free trial |adware"},
      {"a\"b c\"d", "|ab c |d"},  // a quote continues the word; the closing one ends it
      {"\"not\" spy", "|!spy"},   // quoted keywords are keywords too
      {"NOT NOT spy", "|!spy"},
      {"AND spy", "|AND |spy"},  // a leading AND is text
      {"AND", ""},
      {"spy NOT", "|spy"},
      {"spy OR", "|spy"},
      {"spy AND", "|spy"},
      {"spy AND OR", "|spy"},
      {"spy OR AND", "|spy |OR"},  // only one trailing OR, then one AND
      {"a NOT AND b", "|a &b"},    // the NOT applied to the AND and left with it
      {"a AND AND b", "|a &b"},
      {"", ""},
      {"   ", ""},
      {"\"\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    TCompareRule rule;
    rule.Parse(c.pattern);
    EXPECT_EQ(Describe(rule), c.items);
  }
}

TEST(TCompareRuleTest, ParseReplacesEarlierItems) {
  TCompareRule rule;
  rule.Parse("a b c");
  rule.Parse("d");
  EXPECT_EQ(Describe(rule), "|d");
}

TEST(TCompareRuleTest, MatchesLeftToRight) {
  TCompareRule rule;
  rule.Parse("a OR b AND c");
  EXPECT_FALSE(rule.Matches("a"));
  EXPECT_TRUE(rule.Matches("b c"));
  rule.Parse("a AND b OR c");
  EXPECT_TRUE(rule.Matches("c"));
  EXPECT_FALSE(rule.Matches("a"));
  rule.Parse("a AND NOT b");
  EXPECT_TRUE(rule.Matches("a"));
  EXPECT_FALSE(rule.Matches("ab"));
  // Matching is case-sensitive; MatchesPattern folds both sides beforehand.
  rule.Parse("Spy");
  EXPECT_FALSE(rule.Matches("spy"));
}

TEST(TCompareRuleTest, ItemsBuiltByHand) {
  TCompareRule rule;
  EXPECT_FALSE(rule.Matches("anything"));
  // An empty text is never found, so its negation always holds.
  EXPECT_EQ(rule.Add({"", true, CompareOperator::kOr}), 0u);
  EXPECT_TRUE(rule.Matches(""));
  EXPECT_EQ(rule.Add({"x", false, CompareOperator::kAnd}), 1u);
  EXPECT_FALSE(rule.Matches("y"));
  rule.Delete(0);
  EXPECT_EQ(Describe(rule), "&x");
  EXPECT_THROW(rule.Delete(1), std::out_of_range);
  EXPECT_THROW(rule.Items(1), std::out_of_range);
}

}  // namespace
}  // namespace kx::matching
