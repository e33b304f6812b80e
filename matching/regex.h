// Regular expressions of the rule language, compiled once and reused.
//
// Syntax is Perl's (PCRE2): groups, alternation, classes, counted repetition
// and backslash escapes. Fixed options: "." also matches line breaks, "^" and
// "$" match only at the start and end of the subject, quantifiers are greedy,
// no free-spacing syntax. Subjects and patterns are byte strings (no UTF
// mode); ignoring case folds the ASCII letters only. A search is unanchored:
// it asks whether a match exists anywhere in the subject.
//
//   RegexSearch("ad[0-9]+\\.example", "www.AD42.example.com", true)  -> true
//   RegexSearch("a(b", "ab", false)  -> throws RegexError (offset 3)
//
// A match limit stops catastrophic backtracking: a search that hits it (or
// runs out of JIT stack or heap) counts as no match, and the pattern is
// logged once through the cache's log sink.
#ifndef KX_MATCHING_REGEX_H_
#define KX_MATCHING_REGEX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "matching/constants.h"
#include "platform/error.h"

namespace kx::matching {

// A pattern that does not compile. what() reads
//   invalid regular expression "a(b" at offset 3: missing closing parenthesis
class RegexError : public kx::Error {
 public:
  RegexError(std::string_view pattern, std::string engine_message, size_t offset);

  const std::string& pattern() const { return pattern_; }
  // PCRE2's own description of the fault.
  const std::string& engine_message() const { return engine_message_; }
  // Byte offset in the pattern where PCRE2 found the fault.
  size_t offset() const { return offset_; }

 private:
  std::string pattern_;
  std::string engine_message_;
  size_t offset_;
};

// Receives one line of text, without line break.
using LogSink = std::function<void(std::string_view line)>;

// Compiled patterns keyed by (pattern, caseless), with their JIT code where
// the platform has a JIT. Holds at most `capacity` patterns; when full, those
// not used since the previous sweep are dropped. Thread-safe: any number of
// threads may search at once; a pattern in use by one thread stays alive
// while another drops it from the cache. Not copyable or movable.
class RegexCache {
 public:
  explicit RegexCache(size_t capacity = kRegexCacheCapacity,
                      uint32_t match_limit = kRegexMatchLimit);
  ~RegexCache();
  RegexCache(const RegexCache&) = delete;
  RegexCache& operator=(const RegexCache&) = delete;

  // Whether `pattern` matches anywhere in `subject`. Compiles the pattern on
  // its first use. Throws RegexError when it does not compile (failures are
  // not cached: the same error is thrown on every call).
  bool Search(std::string_view pattern, std::string_view subject, bool caseless);

  // Where the match-limit notices go; an empty sink restores the default,
  // which writes each line to stderr. May be called at any time.
  void SetLogSink(LogSink sink);

  // Patterns currently compiled.
  size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide cache that MatchesPattern and RegexSearch use, created on
// first use and kept until the process ends.
RegexCache& DefaultRegexCache();

// DefaultRegexCache().Search(pattern, subject, caseless).
bool RegexSearch(std::string_view pattern, std::string_view subject, bool caseless);

}  // namespace kx::matching

#endif  // KX_MATCHING_REGEX_H_
