// A compact index over a rule line list that tells the file checker which
// lines can possibly ask the check library about a file of a given size.
//
// Walking a line list the plain way parses every line, splits its
// parameters, tests the sizes and only then perhaps calls the library; with
// a million lines that is far too slow for one scan. Most rules pin the file
// size exactly ("filesize=182,md5=..."), so the index sorts those lines by
// that size and keeps the few others in one list. Candidates(size) merges
// the lines of that exact size with the others, in line order. A line is
// left out only where the plain walk provably never calls the library for
// it:
//   - it does not parse into a file rule, or its parameter list is empty;
//   - no content word is left once the size entries are removed (or, when
//     no size name occurs in the text at all, none is in the text itself);
//   - an exact size entry ("filesize", "size[file]", "file.size") holds a
//     value other than the file's size (two different exact values, or a
//     negative one, hold for no file at all).
// Every candidate still goes through the full test of the parameters, so
// the library receives exactly what the plain walk would hand it.
//
// The index also finds the product a line belongs to (the last header
// before it, or "Unknown") by bisection over the header positions.
//
// Memory: 8 bytes per exactly-sized rule, 4 per other rule and per header.
// Built once per load; afterwards read-only, any number of threads may read
// it. Build throws kx::Error for a list of 2^32 lines or more.
#ifndef KX_RULES_RULE_INDEX_H_
#define KX_RULES_RULE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kx::rules {

class TAlternativeFileScanList;

class RuleIndex {
 public:
  RuleIndex() = default;
  RuleIndex(const RuleIndex&) = delete;
  RuleIndex& operator=(const RuleIndex&) = delete;
  RuleIndex(RuleIndex&&) = default;
  RuleIndex& operator=(RuleIndex&&) = default;

  // Replaces the index with one over `lines`.
  void Build(const TAlternativeFileScanList& lines);
  void Clear();

  // The candidate lines for one file size, in ascending line order. Valid
  // while the index is neither rebuilt nor cleared.
  class Cursor {
   public:
    // The next candidate line, or nullopt at the end.
    std::optional<uint32_t> Next();

   private:
    friend class RuleIndex;
    const uint64_t* sized_ = nullptr;  // (size << 32 | line) of the one size
    const uint64_t* sized_end_ = nullptr;
    const uint32_t* unsized_ = nullptr;
    const uint32_t* unsized_end_ = nullptr;
  };
  // `file_size` is the whole size: a file of 2^32 bytes or more has no
  // exactly-sized candidates (no size entry can hold such a value).
  Cursor Candidates(uint64_t file_size) const;

  // The product of the rule at `line`: the last product header before it,
  // without its ":: ", or "Unknown" before the first header.
  std::string_view ProductOf(const TAlternativeFileScanList& lines, size_t line) const;

  // Lines that pin one size, lines that do not, and headers.
  size_t SizedCount() const { return sized_.size(); }
  size_t UnsizedCount() const { return unsized_.size(); }
  size_t HeaderCount() const { return headers_.size(); }
  size_t MemoryBytes() const;

 private:
  std::vector<uint64_t> sized_;    // (size << 32 | line), sorted
  std::vector<uint32_t> unsized_;  // ascending
  std::vector<uint32_t> headers_;  // ascending
};

// The exact size a rule line pins, when it can call the library at all:
//   nullopt                 the line never reaches the library;
//   kAnySize                it may, whatever the file's size;
//   a value below kAnySize  only for a file of exactly that size.
inline constexpr uint64_t kAnySize = uint64_t{1} << 32;
std::optional<uint64_t> CandidateSizeOf(std::string_view line);

}  // namespace kx::rules

#endif  // KX_RULES_RULE_INDEX_H_
