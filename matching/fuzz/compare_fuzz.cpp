// Compares arbitrary texts with arbitrary patterns by every kind of compare
// rule, in both letter-case modes, and checks the Boyer-Moore search against
// a plain search. Input: a pattern, a 0xFF byte, then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "matching/regex.h"
#include "matching/utStringCompare.h"
#include "tests/support/fuzz_check.h"

namespace {

using kx::testing::Check;

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kx::matching;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t cut = input.find('\xFF');
  if (cut == std::string_view::npos) return 0;
  const std::string_view pattern = input.substr(0, cut);
  const std::string_view text = input.substr(cut + 1);

  for (bool ignore_case : {false, true}) {
    for (CompareKind kind : {CompareKind::kSubstring, CompareKind::kWildcard, CompareKind::kBoolean,
                             CompareKind::kRegularExpression, CompareKind::kBoyerMoore}) {
      try {
        (void)MatchesPattern(text, pattern, ignore_case, kind);
      } catch (const RegexError&) {
        // only a regular expression may fail to compile
        Check(kind == CompareKind::kRegularExpression || pattern.starts_with("<regexpr>"));
      }
    }
    (void)MatchesWildcard(text, pattern, ignore_case);
    const bool bm = BoyerMooreContains(text, pattern, ignore_case);
    const bool plain = ignore_case ? Upper(text).find(Upper(pattern)) != std::string::npos
                                   : text.find(pattern) != std::string_view::npos;
    Check(bm == plain);
  }
  kx::matching::TCompareRule rule;
  rule.Parse(pattern);
  (void)rule.Matches(text);
  return 0;
}
