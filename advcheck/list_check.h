// One parameter list being checked against one file: the state of a single
// Evaluator::Check (the file's facts, the search area, the list's
// environment) and the tests of every parameter family. Internal to the
// library; made and used by one thread.
//
// The families live in files of their own, beside this one:
//   list_check.cpp             dispatch and the shared helpers
//   list_check_attributes.cpp  names, size, age, time stamp, neighbours,
//                              attributes
//   list_check_hashes.cpp      md5, crc32, sizemd5, endmd5
//   list_check_search.cpp      the search area and the searches in it
//   list_check_flow.cpp        ignore, versions, build, environment
//   list_check_ini.cpp         ini
//   list_check_executable.cpp  header, exports, version information,
//                              signatures, ephex
//   list_check_sections.cpp    sections
//   list_check_resources.cpp   resources
#ifndef KX_ADVCHECK_LIST_CHECK_H_
#define KX_ADVCHECK_LIST_CHECK_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "advcheck/evaluator.h"
#include "advcheck/file_facts.h"
#include "advcheck/parameter_kinds.h"
#include "advcheck/pe_file.h"
#include "advcheck/value_readers.h"
#include "digests/digests.h"
#include "platform/clock.h"

namespace kx::advcheck {

// Views into the split list, which outlives the check.
struct Param {
  std::string_view entry;  // as written, for trace lines
  std::string_view name;
  std::string_view value;
  Kind kind;
};

// What one parameter says: holds or not, and a reason for the trace (why it
// failed, or why a parameter that holds was skipped).
struct Verdict {
  bool holds;
  std::string reason;
};

inline Verdict Holds() { return {true, {}}; }
inline Verdict HoldsSkipped(std::string reason) { return {true, std::move(reason)}; }
inline Verdict Fails(std::string reason) { return {false, std::move(reason)}; }
inline Verdict Test(bool holds, std::string_view what) {
  return holds ? Holds() : Fails(std::string(what));
}
inline Verdict Malformed(std::string_view expected) {
  return Fails("malformed value, expected " + std::string(expected));
}

enum class Relation { kEqual, kUnequal, kAtLeast, kAtMost };

template <typename T>
bool Compare(T actual, Relation relation, T wanted) {
  switch (relation) {
    case Relation::kEqual:
      return actual == wanted;
    case Relation::kUnequal:
      return actual != wanted;
    case Relation::kAtLeast:
      return actual >= wanted;
    case Relation::kAtMost:
      return actual <= wanted;
  }
  return false;
}

// `actual` against the decimal `value`; malformed when it is none.
Verdict CompareCount(uint64_t actual, Relation relation, std::string_view value,
                     std::string_view what);

// Whether the machine's dotted version `machine` lies in `range` (V, V-,
// -V or V-V; a bound compares only as many parts as it has).
Verdict VersionInRange(std::string_view machine, std::string_view range, std::string_view what);

// Compare-rule matching as the rest of the rule language does it:
// wildcards by default, prefixes allowed, ASCII case ignored. A bad regular
// expression throws matching::RegexError.
bool MatchText(std::string_view text, std::string_view pattern);

// The last part of a host path, and its folder ("/" for the root's files,
// empty for a bare name).
std::string_view BaseName(std::string_view path);
std::string_view FolderOf(std::string_view path);

// The search area of findtext, findbinary and greptext.
struct SearchArea {
  enum class Base { kFile, kSectionName, kSectionIndex, kResource };
  Base base = Base::kFile;
  std::string_view section_name;
  uint64_t section_index = 0;
  std::string_view resource;  // TYPE|NAME
  std::optional<uint64_t> begin;
  std::optional<uint64_t> end;
};

class ListCheck {
 public:
  // `file` and `versions` must outlive the check.
  ListCheck(ScannedFile& file, const MachineVersions& versions, const platform::Clock& clock,
            uint8_t scanner_id)
      : file_(file), versions_(versions), clock_(clock), scanner_id_(scanner_id) {}
  ListCheck(const ListCheck&) = delete;
  ListCheck& operator=(const ListCheck&) = delete;

  // Takes the search area from an area parameter; every one of the list
  // before the first Evaluate, so that the area holds wherever it stands.
  void CollectArea(const Param& p);

  // What `p` says about the file. A malformed regular expression fails the
  // parameter; throws only std::bad_alloc.
  Verdict Evaluate(const Param& p);

 private:
  // The parameter's family; may throw matching::RegexError.
  Verdict EvaluateOrThrow(const Param& p);
  Verdict EvaluateAttributes(const Param& p);
  Verdict EvaluateHashes(const Param& p);
  // The area parameters, the searches and filetype.
  Verdict EvaluateMatching(const Param& p);
  Verdict EvaluateFlow(const Param& p);
  Verdict EvaluateIni(const Param& p);
  // Everything that reads an executable's structure: its content first,
  // then the signature presence tests, then the rest, which fail for a file
  // that is no executable.
  Verdict EvaluateExecutable(const Param& p);
  Verdict EvaluateSections(const Param& p, const PeFile& pe);
  Verdict EvaluateResources(const Param& p, const PeFile& pe);
  Verdict EvaluateSigner(const Param& p, const FileContent& content);

  // The content, or nullptr with *why set.
  const FileContent* Content(std::string* why);
  std::optional<std::string_view> Area(const FileContent& content, std::string* why);
  Verdict Search(const Param& p);
  Verdict Digest(std::optional<digests::Md5Digest> actual, std::string_view wanted_text,
                 std::string_view what);
  Verdict DataDigest(std::optional<std::string_view> data, std::string_view wanted_text,
                     std::string_view what);

  ScannedFile& file_;
  const MachineVersions& versions_;
  const platform::Clock& clock_;
  const uint8_t scanner_id_;
  SearchArea area_;
  std::map<std::string, std::string> environment_;  // names upper-cased
  std::shared_ptr<const FileContent> content_;
};

}  // namespace kx::advcheck

#endif  // KX_ADVCHECK_LIST_CHECK_H_
