// Compare rules: how rule files compare texts (host names, addresses, file
// and folder names) with patterns.
//
// A pattern may start with a prefix that chooses the comparison:
//
//   "<wc>"       wildcards: "*" any run, "?" one character, whole text
//   "<substr>"   the pattern occurs in the text
//   "<bool>"     substrings joined by AND, OR and NOT, strictly left to right
//   "<regexpr>"  a Perl-style regular expression found anywhere in the text
//   "<bm>"       the pattern occurs in the text (Boyer-Moore-Horspool)
//
//   MatchesPattern("ads.example.com", "*.EXAMPLE.COM", true, CompareKind::kWildcard)   -> true
//   MatchesPattern("C:\\x\\run.exe", "<bool>run NOT setup", true, CompareKind::kWildcard)  -> true
//
// Prefixes are recognised only in lower case and only one is removed.
// Ignoring case upper-cases the ASCII letters a to z on both sides; every
// other byte compares exactly. Texts are byte strings; the wildcard and
// substring comparisons end a text at its first NUL byte, as the rule
// language's texts always have.
//
// Every function here is stateless apart from the process-wide cache of
// compiled regular expressions (matching/regex.h) and may be called from any
// thread. Only a "<regexpr>" pattern that does not compile throws
// (RegexError); every other comparison answers true or false.
#ifndef KX_MATCHING_UTSTRINGCOMPARE_H_
#define KX_MATCHING_UTSTRINGCOMPARE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::matching {

// The comparison a pattern without prefix gets. The numeric values are those
// the rule language stores; a value outside the table compares as no match.
enum class CompareKind : uint8_t {
  kSubstring = 0,
  kWildcard = 1,
  kBoolean = 2,
  kRegularExpression = 3,
  kBoyerMoore = 4,
};

// Strips one prefix from `pattern` and compares `text` with the rest by the
// prefix's kind, or by `default_kind` when there is none. Throws RegexError
// for a regular expression that does not compile.
bool MatchesPattern(std::string_view text, std::string_view pattern, bool ignore_case,
                    CompareKind default_kind);

// The wildcard comparison without prefix handling. "*" matches any run, also
// an empty one, "?" exactly one character, and the whole text must match.
// Quirks kept from the rule language: the empty pattern matches only the
// empty text; "**" matches nothing; a pattern "*" + word + "*" is a plain
// substring test; at the end of the text a star left over matches only when
// it is the pattern's last character and stands alone there (so "a**" does
// not match "a").
bool MatchesWildcard(std::string_view text, std::string_view pattern, bool ignore_case);

// The position of the first `pattern` in `text`, as std::string_view::find
// gives it, but at memchr's speed on real data: it runs memchr over the
// pattern's byte that is rarest in the text's first bytes and compares the
// whole pattern only where that byte occurs; when the byte turns out to be
// common it goes on with the system's memmem. For contents of files, which
// can be hundreds of megabytes.
size_t FindBytes(std::string_view text, std::string_view pattern);

// Whether `pattern` occurs in `text` (case-sensitive: FindBytes; ignoring
// case: Horspool's variant of Boyer-Moore over folded bytes).
// The empty pattern occurs in every text, the empty one included. Works on
// the whole texts, NUL bytes included.
bool BoyerMooreContains(std::string_view text, std::string_view pattern, bool ignore_case);

// How an item's outcome joins the outcome of the items before it.
enum class CompareOperator : uint8_t { kAnd = 0, kOr = 1 };

struct TCompareRuleItem {
  std::string text;  // the substring to look for
  bool negate = false;
  CompareOperator op = CompareOperator::kOr;
};

// A boolean combination of substrings, built by Parse from a text such as
//   spyware AND NOT "free trial" OR adware
// and evaluated strictly from left to right, without precedence or groups:
// a OR b AND c means (a OR b) AND c. Keywords are recognised in any letter
// case; two operands without a keyword between them are joined by OR. A
// value type: copyable and movable; one object must not be changed by one
// thread while another uses it.
class TCompareRule {
 public:
  TCompareRule() = default;
  TCompareRule(const TCompareRule&) = default;
  TCompareRule& operator=(const TCompareRule&) = default;
  TCompareRule(TCompareRule&&) noexcept = default;
  TCompareRule& operator=(TCompareRule&&) noexcept = default;

  // Appends `item`; returns its index.
  size_t Add(TCompareRuleItem item);
  // Removes the item at `index`. Throws std::out_of_range.
  void Delete(size_t index);
  // The item at `index`. Throws std::out_of_range.
  TCompareRuleItem& Items(size_t index) { return items_.at(index); }
  const TCompareRuleItem& Items(size_t index) const { return items_.at(index); }
  size_t Count() const { return items_.size(); }
  void Clear() { items_.clear(); }

  // Replaces the items with those of `pattern`. Blanks separate words;
  // double quotes group a phrase with blanks into one word. A trailing NOT,
  // OR or AND is ignored; an AND or OR that stands first is searched for as
  // text.
  void Parse(std::string_view pattern);

  // Whether `text` satisfies the rule, comparing case-sensitively. A rule
  // without items matches nothing; an item with empty text is never found.
  bool Matches(std::string_view text) const;

 private:
  std::vector<TCompareRuleItem> items_;
};

}  // namespace kx::matching

#endif  // KX_MATCHING_UTSTRINGCOMPARE_H_
