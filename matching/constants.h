// Tuning numbers of the matching library, each with the reason for its value.
#ifndef KX_MATCHING_CONSTANTS_H_
#define KX_MATCHING_CONSTANTS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kx::matching {

// Compiled regular expressions kept by a RegexCache. Rule sets carry a few
// dozen "<regexpr>" patterns; 256 holds all of them with room for the masks
// and content searches of the check library. When the cache is full, entries
// not used since the previous sweep are dropped; a dropped pattern is merely
// compiled again on its next use.
inline constexpr size_t kRegexCacheCapacity = 256;

// Upper bound on PCRE2's internal match() calls per start position (also used
// by the JIT). Rule patterns run against names and paths of a few hundred
// bytes, where a sane pattern needs a few thousand steps; a million stops a
// catastrophically backtracking pattern after some milliseconds instead of
// minutes. PCRE2's own default is ten times higher.
inline constexpr uint32_t kRegexMatchLimit = 1'000'000;

// JIT stack per thread: PCRE2 starts with 32 KiB and may grow it to this.
// Nested groups over long subjects (content searches over whole files) need
// more than PCRE2's 32 KiB default; running out counts like the match limit.
inline constexpr size_t kRegexJitStackStart = 32 * 1024;
inline constexpr size_t kRegexJitStackMax = 1024 * 1024;

// Texts up to this length are case-folded into a buffer on the stack, so the
// folding comparisons of names and paths (at most 260 bytes on the source
// platform, plus a pattern) allocate nothing.
inline constexpr size_t kFoldBufferSize = 512;

// Prefixes that choose how a rule pattern is compared, in the order they are
// tried. Rule files write them in lower case; any other spelling is text.
inline constexpr std::string_view kPrefixWildcard = "<wc>";
inline constexpr std::string_view kPrefixSubstring = "<substr>";
inline constexpr std::string_view kPrefixBoolean = "<bool>";
inline constexpr std::string_view kPrefixRegularExpression = "<regexpr>";
inline constexpr std::string_view kPrefixBoyerMoore = "<bm>";

// Keywords of boolean compare rules, recognised in any letter case.
inline constexpr std::string_view kKeywordNot = "NOT";
inline constexpr std::string_view kKeywordAnd = "AND";
inline constexpr std::string_view kKeywordOr = "OR";

}  // namespace kx::matching

#endif  // KX_MATCHING_CONSTANTS_H_
