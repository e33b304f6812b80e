#include "matching/utStringCompare.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "digests/ascii.h"
#include "matching/constants.h"
#include "matching/regex.h"
#include "matching/text_ops.h"

namespace kx::matching {
namespace {

using internal::FoldedText;
using internal::FoldTable;
using internal::Glob;
using internal::UpperTable;
using internal::UpToNul;

// W(t, p) of the rule language, defined recursively:
//   p == "*"          -> true
//   t empty           -> p empty
//   p starts with "*" -> W(t, p[1:]) or W(t[1:], p)
//   p[0] is "?" or t[0] -> W(t[1:], p[1:]), else false
// It differs from Glob only where the text runs out: the pattern left over
// must then be empty or exactly "*", because a star is skipped only while
// text remains. With k >= 2 trailing stars that means the part before them,
// X, must match a proper prefix of t, which is Glob(t minus its last
// character, X + "*"). With k < 2 the results agree with Glob.
bool W(std::string_view t, std::string_view p) {
  size_t stars = 0;
  while (stars < p.size() && p[p.size() - 1 - stars] == '*') ++stars;
  if (stars < 2) return Glob(t, p);
  if (t.empty()) return false;
  return Glob(t.substr(0, t.size() - 1), p.substr(0, p.size() - stars + 1));
}

// The wildcard comparison on texts already folded as asked.
bool WildcardCompare(std::string_view t, std::string_view p) {
  if (p.size() > 1 && p.front() == '*' && p.back() == '*') {
    const std::string_view inner = p.substr(1, p.size() - 2);
    if (inner.find_first_of("?*") != std::string_view::npos) return W(t, p);
    // "*word*" is a substring test; "**" (empty inner part) matches nothing.
    return !inner.empty() && t.find(inner) != std::string_view::npos;
  }
  if (p.empty()) return t.empty();
  if (p == "*") return true;
  return W(t, p);
}

bool SubstringCompare(std::string_view text, std::string_view pattern, bool ignore_case) {
  text = UpToNul(text);
  pattern = UpToNul(pattern);
  if (text.empty() || pattern.empty()) return false;
  if (!ignore_case) return text.find(pattern) != std::string_view::npos;
  const FoldedText t(text);
  const FoldedText p(pattern);
  return t.view().find(p.view()) != std::string_view::npos;
}

bool BooleanCompare(std::string_view text, std::string_view pattern, bool ignore_case) {
  TCompareRule rule;
  if (!ignore_case) {
    rule.Parse(pattern);
    return rule.Matches(text);
  }
  const FoldedText p(pattern);
  const FoldedText t(text);
  rule.Parse(p.view());
  return rule.Matches(t.view());
}

template <typename Fold>
bool Horspool(std::string_view text, std::string_view pattern, Fold fold) {
  const size_t m = pattern.size();
  const size_t n = text.size();
  if (m == 0) return true;
  if (m > n) return false;
  std::array<size_t, 256> shift;
  shift.fill(m);
  // The last pattern character sets no entry: its shift would be 0.
  for (size_t i = 0; i + 1 < m; ++i) shift[fold(pattern[i])] = m - 1 - i;
  for (size_t k = m - 1; k < n; k += shift[fold(text[k])]) {
    size_t a = k;
    size_t b = m - 1;
    while (fold(text[a]) == fold(pattern[b])) {
      if (b == 0) return true;
      --a;
      --b;
    }
  }
  return false;
}

bool IsKeyword(std::string_view text, std::string_view keyword) {
  if (text.size() != keyword.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (digests::AsciiUpper(text[i]) != keyword[i]) return false;
  }
  return true;
}

}  // namespace

bool MatchesWildcard(std::string_view text, std::string_view pattern, bool ignore_case) {
  // The rule language's texts are zero-terminated, so a NUL byte ends them: a
  // host name "bad.example%00x" from a request compares as "bad.example".
  text = UpToNul(text);
  pattern = UpToNul(pattern);
  if (!ignore_case || pattern == "*") return WildcardCompare(text, pattern);
  const FoldedText t(text);
  const FoldedText p(pattern);
  return WildcardCompare(t.view(), p.view());
}

size_t FindBytes(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return 0;
  if (pattern.size() > text.size()) return std::string_view::npos;
  // The anchor: the pattern byte least frequent in a sample of the text.
  // Executables are full of zeros and text of blanks and vowels; a pattern
  // nearly always holds a byte that is rare where it is searched for.
  constexpr size_t kSampleBytes = 4096;
  uint32_t counts[256] = {};
  for (const char c : text.substr(0, kSampleBytes)) ++counts[static_cast<unsigned char>(c)];
  size_t anchor = 0;
  for (size_t i = 1; i < pattern.size(); ++i) {
    if (counts[static_cast<unsigned char>(pattern[i])] <
        counts[static_cast<unsigned char>(pattern[anchor])]) {
      anchor = i;
    }
  }
  const char wanted = pattern[anchor];
  const char* const base = text.data();
  // The anchor can stand at anchor .. text.size() - pattern.size() + anchor.
  const size_t last = text.size() - pattern.size() + anchor;
  size_t from = anchor;
  size_t hits = 0;
  while (from <= last) {
    const void* found = std::memchr(base + from, wanted, last + 1 - from);
    if (found == nullptr) return std::string_view::npos;
    const size_t at = static_cast<size_t>(static_cast<const char*>(found) - base);
    const size_t start = at - anchor;
    if (std::memcmp(base + start, pattern.data(), pattern.size()) == 0) return start;
    from = at + 1;
    // More than one stop in 32 bytes: the byte is common here after all, and
    // memchr's calls cost more than they skip.
    if (++hits > 64 && hits * 32 > from) {
      const void* rest =
          ::memmem(base + start + 1, text.size() - start - 1, pattern.data(), pattern.size());
      return rest == nullptr ? std::string_view::npos
                             : static_cast<size_t>(static_cast<const char*>(rest) - base);
    }
  }
  return std::string_view::npos;
}

bool BoyerMooreContains(std::string_view text, std::string_view pattern, bool ignore_case) {
  if (!ignore_case) return FindBytes(text, pattern) != std::string_view::npos;
  const FoldTable& upper = UpperTable();
  return Horspool(text, pattern, [&upper](char c) { return upper[static_cast<unsigned char>(c)]; });
}

bool MatchesPattern(std::string_view text, std::string_view pattern, bool ignore_case,
                    CompareKind default_kind) {
  static constexpr std::pair<std::string_view, CompareKind> kPrefixes[] = {
      {kPrefixWildcard, CompareKind::kWildcard},
      {kPrefixSubstring, CompareKind::kSubstring},
      {kPrefixBoolean, CompareKind::kBoolean},
      {kPrefixRegularExpression, CompareKind::kRegularExpression},
      {kPrefixBoyerMoore, CompareKind::kBoyerMoore},
  };
  CompareKind kind = default_kind;
  for (const auto& [prefix, prefix_kind] : kPrefixes) {
    if (pattern.starts_with(prefix)) {
      pattern.remove_prefix(prefix.size());
      kind = prefix_kind;
      break;
    }
  }
  switch (kind) {
    case CompareKind::kSubstring:
      return SubstringCompare(text, pattern, ignore_case);
    case CompareKind::kWildcard:
      return MatchesWildcard(text, pattern, ignore_case);
    case CompareKind::kBoolean:
      return BooleanCompare(text, pattern, ignore_case);
    case CompareKind::kRegularExpression:
      return RegexSearch(pattern, text, ignore_case);
    case CompareKind::kBoyerMoore:
      return BoyerMooreContains(text, pattern, ignore_case);
  }
  return false;  // a kind value outside the table
}

size_t TCompareRule::Add(TCompareRuleItem item) {
  items_.push_back(std::move(item));
  return items_.size() - 1;
}

void TCompareRule::Delete(size_t index) {
  if (index >= items_.size())
    throw std::out_of_range("TCompareRule::Delete: no item " + std::to_string(index));
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

void TCompareRule::Parse(std::string_view pattern) {
  items_.clear();

  // Words: blanks (only the space character) separate outside quotes; a
  // quote opens a phrase that continues the current word, and the closing
  // quote ends the word. Empty words are dropped.
  std::string word;
  bool quoted = false;
  auto end_word = [&] {
    if (!word.empty()) Add({std::move(word), false, CompareOperator::kOr});
    word.clear();
  };
  for (const char c : pattern) {
    if (c == '"') {
      if (quoted) end_word();
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      end_word();
    } else {
      word += c;
    }
  }
  end_word();

  auto is = [this](size_t index, std::string_view keyword) {
    return IsKeyword(items_[index].text, keyword);
  };

  // NOT: a trailing one is dropped; any other negates the word after it.
  if (!items_.empty() && is(items_.size() - 1, kKeywordNot)) items_.pop_back();
  for (size_t i = items_.size() < 2 ? 0 : items_.size() - 1; i-- > 0;) {
    if (is(i, kKeywordNot)) {
      items_[i + 1].negate = true;
      Delete(i);
    }
  }
  if (items_.empty()) return;
  items_.front().op = CompareOperator::kOr;

  // A trailing OR, then a trailing AND, is dropped; any other AND or OR,
  // except one in first place, joins the word after it. The first item is
  // never an operator, so a leading "and" is searched for as text.
  if (is(items_.size() - 1, kKeywordOr)) items_.pop_back();
  if (!items_.empty() && is(items_.size() - 1, kKeywordAnd)) items_.pop_back();
  for (size_t i = items_.size() < 2 ? 0 : items_.size() - 1; i-- > 1;) {
    if (is(i, kKeywordAnd)) {
      items_[i + 1].op = CompareOperator::kAnd;
      Delete(i);
    } else if (is(i, kKeywordOr)) {
      items_[i + 1].op = CompareOperator::kOr;
      Delete(i);
    }
  }
}

bool TCompareRule::Matches(std::string_view text) const {
  bool result = false;
  for (const TCompareRuleItem& item : items_) {
    const bool found = !item.text.empty() && text.find(item.text) != std::string_view::npos;
    const bool value = found != item.negate;
    result = item.op == CompareOperator::kAnd ? (result && value) : (result || value);
  }
  return result;
}

}  // namespace kx::matching
