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
// Digest rules: when Build is told the library decides "md5" entries on the
// file's MD5 alone, a line whose parameter list is nothing but size entries
// and one "md5=<32 hexadecimal digits>" entry goes into a table by that
// digest instead: Candidates(size, &md5) adds to the others only the lines
// of that very digest, so a million such rules cost a file the reading of
// a few lines' digests. Such a candidate comes out of Next with `by_digest` set: its
// size entries still have to be tested, and when they hold, the library
// would answer yes for a file with that MD5 (and no for any other), so it
// need not be asked.
//
// The index also finds the product a line belongs to (the last header
// before it, or "Unknown") by bisection over the header positions.
//
// Memory: 8 bytes per exactly-sized rule, 4 per other rule and per header,
// about 5 per digest rule (its digest and size are read from the line's
// text when looked up, not held twice).
// Built once per load; afterwards read-only, any number of threads may read
// it. The index reads the list it was built over: the list must stay where
// it is, unchanged, while the index is in use. Build throws kx::Error for a
// list of 2^32 lines or more.
#ifndef KX_RULES_RULE_INDEX_H_
#define KX_RULES_RULE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "digests/digests.h"

namespace kx::rules {

class TAlternativeFileScanList;

class RuleIndex {
 public:
  RuleIndex() = default;
  RuleIndex(const RuleIndex&) = delete;
  RuleIndex& operator=(const RuleIndex&) = delete;
  RuleIndex(RuleIndex&&) = default;
  RuleIndex& operator=(RuleIndex&&) = default;

  // Replaces the index with one over `lines`; with `digest_rules`, digest
  // rules (above) go into the digest table.
  void Build(const TAlternativeFileScanList& lines, bool digest_rules = false);
  void Clear();

  // One line of the digest table; its digest is the line's (DigestInLine).
  struct DigestRule {
    uint32_t line;
  };

  // The candidate lines for one file size, in ascending line order. Valid
  // while the index is neither rebuilt nor cleared.
  class Cursor {
   public:
    // The next candidate line, or nullopt at the end. `by_digest`, when
    // given, tells whether the line came from the digest table.
    std::optional<uint32_t> Next(bool* by_digest = nullptr);

   private:
    friend class RuleIndex;
    // The bucket of the file's digest, whose rules of other digests are
    // skipped: those are read from `lines_`.
    const DigestRule* digest_ = nullptr;
    const DigestRule* digest_end_ = nullptr;
    const TAlternativeFileScanList* lines_ = nullptr;
    digests::Md5Digest md5_{};
    uint64_t file_size_ = 0;
    const uint64_t* sized_ = nullptr;  // (size << 32 | line) of the one size
    const uint64_t* sized_end_ = nullptr;
    const uint32_t* unsized_ = nullptr;
    const uint32_t* unsized_end_ = nullptr;
  };
  // `file_size` is the whole size: a file of 2^32 bytes or more has no
  // exactly-sized candidates (no size entry can hold such a value). With
  // `md5`, the file's digest, the digest rules of that digest whose exact
  // size (if any) is the file's are candidates too; without it, none are.
  Cursor Candidates(uint64_t file_size, const digests::Md5Digest* md5 = nullptr) const;

  // Whether a digest rule may hold for a file of `file_size` bytes: one
  // without an exact size, or one of that size. When not, the file's MD5 is
  // not needed for the digest table.
  bool DigestRulesMayHold(uint64_t file_size) const;

  // The product of the rule at `line`: the last product header before it,
  // without its ":: ", or "Unknown" before the first header.
  std::string_view ProductOf(const TAlternativeFileScanList& lines, size_t line) const;

  // Lines that pin one size, lines that do not, and headers.
  size_t SizedCount() const { return sized_.size(); }
  size_t UnsizedCount() const { return unsized_.size(); }
  size_t HeaderCount() const { return headers_.size(); }
  size_t DigestCount() const { return digests_.size(); }
  size_t MemoryBytes() const;

 private:
  std::vector<uint64_t> sized_;    // (size << 32 | line), sorted
  std::vector<uint32_t> unsized_;  // ascending
  std::vector<uint32_t> headers_;  // ascending
  // The table's order: by bucket, then line. A bucket holds the rules
  // whose digests begin with the same bits, as many bits as make about four
  // rules a bucket (digests spread evenly), so a look-up reads the digests
  // of a few lines and the table needs no sort.
  unsigned bucket_bits_ = 0;
  std::vector<DigestRule> digests_;
  std::vector<uint32_t> bucket_starts_;              // 2^bucket_bits_ + 1, or none
  const TAlternativeFileScanList* lines_ = nullptr;  // what Build was given
  std::vector<uint32_t> digest_sizes_;               // exact sizes of digest rules, unique
  bool digest_any_size_ = false;                     // a digest rule without an exact size
};

// The exact size a rule line pins, when it can call the library at all:
//   nullopt                 the line never reaches the library;
//   kAnySize                it may, whatever the file's size;
//   a value below kAnySize  only for a file of exactly that size.
inline constexpr uint64_t kAnySize = uint64_t{1} << 32;
std::optional<uint64_t> CandidateSizeOf(std::string_view line);

// The digest of a digest rule (RuleIndex above): a line whose parameters
// are size entries and one "md5=" entry of 32 hexadecimal digits, and that
// CandidateSizeOf takes as a candidate; nullopt for every other line.
std::optional<digests::Md5Digest> DigestRuleOf(std::string_view line);

// The 32 hexadecimal digits after the line's last "md5=", as a digest, or
// nullopt. The digest table takes only the digest rules for which this
// gives DigestRuleOf's digest, and reads their digests so.
std::optional<digests::Md5Digest> DigestInLine(std::string_view line);

}  // namespace kx::rules

#endif  // KX_RULES_RULE_INDEX_H_
