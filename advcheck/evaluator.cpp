#include "advcheck/evaluator.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "digests/ascii.h"
#include "digests/hex.h"
#include "matching/regex.h"
#include "matching/utStringCompare.h"
#include "platform/error.h"
#include "rules/comma_text.h"

namespace kx::advcheck {
namespace {

using digests::Md5Digest;

enum class Kind {
  // Basic attributes
  kFileName, kFilePath, kFullPath,
  kSizeEq, kSizeNe, kSizeMin, kSizeMax,
  kAgeEq, kAgeMin, kAgeMax, kTimestamp,
  kExistsFile, kExistsFileNot, kAttribs,
  // File hashes
  kMd5, kEndMd5, kSizeMd5, kCrc32,
  // Binary anywhere matching
  kAreaBegin, kAreaEnd, kAreaSection, kAreaSectionIndex, kAreaResource,
  kFindText, kFindBinary, kGrepText, kEpHex, kFileType,
  // Flow control
  kIgnore, kWinVer, kIeVer, kBuildEq, kBuildNe, kBuildMin, kBuildMax, kSkipped,
  kSetEnv, kChkEnv, kIsEnv, kClearEnv, kDelEnv, kMessage,
  // Executable header, exports, sections
  kPeChecksum, kPeEntryPoint, kPeTimestamp, kPeLinkerVersion, kPeImportDirSize,
  kPeExportDirSize,
  kExportsMd5, kExportExists, kExportCountEq, kExportCountMin, kExportCountMax,
  kSectionsMd5, kSectionMd5, kSectionIndexMd5, kSectionExists, kSectionIndexExists,
  kSectionsSize, kSectionSize, kSectionIndexSize,
  kSectionCountEq, kSectionCountMin, kSectionCountMax,
  kSectionPhysAddr, kSectionPhysSize, kSectionVirtAddr, kSectionVirtSize,
  kSectionCharacteristics,
  // Resources and version information
  kResMd5, kResExists, kResMissing, kResSizeEq, kResSizeMin, kResSizeMax,
  kResTypeCountEq, kResTypeCountMin, kResTypeCountMax, kResTypeExists,
  kBitmapMd5, kIconMd5,
  kVersionMd5, kVerPart1Md5, kVerPart2Md5, kVersionMissing, kVersionField, kVersionFieldNot,
  // Authenticity
  kAuthX509, kCertExists, kAuthExists, kCertMissing, kAuthMissing,
  // Special file formats
  kIni, kUnsupported,
};

struct NameRow {
  std::string_view name;
  Kind kind;
};

// Every name the library answers to: the catalogue's long and short names,
// the "!" forms of the file size and "file.size", which the service's own
// size check knows, and the short ">"/"<" forms of the resource size.
constexpr NameRow kNames[] = {
    {"filename", Kind::kFileName}, {"filepath", Kind::kFilePath},
    {"fullpath", Kind::kFullPath},
    {"size[file]", Kind::kSizeEq}, {"filesize", Kind::kSizeEq}, {"file.size", Kind::kSizeEq},
    {"size[file]!", Kind::kSizeNe}, {"filesize!", Kind::kSizeNe}, {"file.size!", Kind::kSizeNe},
    {"size[file]>", Kind::kSizeMin}, {"filesize>", Kind::kSizeMin},
    {"file.size>", Kind::kSizeMin},
    {"size[file]<", Kind::kSizeMax}, {"filesize<", Kind::kSizeMax},
    {"file.size<", Kind::kSizeMax},
    {"age[file]", Kind::kAgeEq}, {"age[file]>", Kind::kAgeMin}, {"age[file]<", Kind::kAgeMax},
    {"timestamp[file]", Kind::kTimestamp},
    {"exists[file]", Kind::kExistsFile}, {"exists[file]!", Kind::kExistsFileNot},
    {"attribs", Kind::kAttribs},

    {"md5", Kind::kMd5}, {"endmd5", Kind::kEndMd5}, {"sizemd5", Kind::kSizeMd5},
    {"crc32", Kind::kCrc32},

    {"begin[searcharea]", Kind::kAreaBegin}, {"textbegin", Kind::kAreaBegin},
    {"end[searcharea]", Kind::kAreaEnd}, {"textend", Kind::kAreaEnd},
    {"section[searcharea]", Kind::kAreaSection}, {"textsection", Kind::kAreaSection},
    {"sectionindex[searcharea]", Kind::kAreaSectionIndex},
    {"resource[searcharea]", Kind::kAreaResource},
    {"findtext[searcharea]", Kind::kFindText}, {"textinstream", Kind::kFindText},
    {"findbinary[searcharea]", Kind::kFindBinary}, {"bininstream", Kind::kFindBinary},
    {"greptext[searcharea]", Kind::kGrepText}, {"textgrep", Kind::kGrepText},
    {"ephex", Kind::kEpHex}, {"filetype", Kind::kFileType},

    {"ignore", Kind::kIgnore}, {"winver", Kind::kWinVer}, {"iever", Kind::kIeVer},
    {"build", Kind::kBuildEq}, {"build!", Kind::kBuildNe}, {"build>", Kind::kBuildMin},
    {"build<", Kind::kBuildMax},
    {"askregreboot", Kind::kSkipped}, {"silentregreboot", Kind::kSkipped},
    {"modunload", Kind::kSkipped}, {"unload[module]", Kind::kSkipped},
    {"close[handle]", Kind::kSkipped}, {"fastclose[handle]", Kind::kSkipped},
    {"reset[fastclose]", Kind::kSkipped}, {"skipcount", Kind::kSkipped},
    {"flagifnofile", Kind::kSkipped}, {"rescan", Kind::kSkipped},
    {"setenv", Kind::kSetEnv}, {"chkenv", Kind::kChkEnv}, {"isenv", Kind::kIsEnv},
    {"clearenv", Kind::kClearEnv}, {"delenv", Kind::kDelEnv},
    {"msg[crit]", Kind::kMessage}, {"msg[info]", Kind::kMessage}, {"msg[warn]", Kind::kMessage},

    {"checksum[peheader]", Kind::kPeChecksum}, {"entrypoint[peheader]", Kind::kPeEntryPoint},
    {"timestamp[peheader]", Kind::kPeTimestamp},
    {"linkerversion[peheader]", Kind::kPeLinkerVersion},
    {"importdirsize[peheader]", Kind::kPeImportDirSize},
    {"exportdirsize[peheader]", Kind::kPeExportDirSize},

    {"md5[exports]", Kind::kExportsMd5}, {"exportmd5", Kind::kExportsMd5},
    {"exists[export]", Kind::kExportExists}, {"exportfunc", Kind::kExportExists},
    {"count[exports]", Kind::kExportCountEq}, {"exportcount", Kind::kExportCountEq},
    {"count[exports]>", Kind::kExportCountMin}, {"exportcount>", Kind::kExportCountMin},
    {"count[exports]<", Kind::kExportCountMax}, {"exportcount<", Kind::kExportCountMax},

    {"md5[sections]", Kind::kSectionsMd5}, {"secmd5", Kind::kSectionsMd5},
    {"md5[section]", Kind::kSectionMd5}, {"ssecmd5", Kind::kSectionMd5},
    {"md5[sectionindex]", Kind::kSectionIndexMd5},
    {"exists[section]", Kind::kSectionExists}, {"secexists", Kind::kSectionExists},
    {"exists[sectionindex]", Kind::kSectionIndexExists},
    {"size[sections]", Kind::kSectionsSize}, {"secsize", Kind::kSectionsSize},
    {"size[section]", Kind::kSectionSize}, {"ssecsize", Kind::kSectionSize},
    {"size[sectionindex]", Kind::kSectionIndexSize},
    {"count[sections]", Kind::kSectionCountEq}, {"pesec", Kind::kSectionCountEq},
    {"count[sections]>", Kind::kSectionCountMin}, {"count[sections]<", Kind::kSectionCountMax},
    {"physicaladdress[sectionindex]", Kind::kSectionPhysAddr},
    {"physicalsize[sectionindex]", Kind::kSectionPhysSize},
    {"virtualaddress[sectionindex]", Kind::kSectionVirtAddr},
    {"virtualsize[sectionindex]", Kind::kSectionVirtSize},
    {"characteristics[sectionindex]", Kind::kSectionCharacteristics},

    {"md5[res]", Kind::kResMd5}, {"resmd5", Kind::kResMd5},
    {"exists[res]", Kind::kResExists}, {"resexists", Kind::kResExists},
    {"exists[res]!", Kind::kResMissing}, {"resexists!", Kind::kResMissing},
    {"size[res]", Kind::kResSizeEq}, {"ressize", Kind::kResSizeEq},
    {"size[res]>", Kind::kResSizeMin}, {"ressize>", Kind::kResSizeMin},
    {"size[res]<", Kind::kResSizeMax}, {"ressize<", Kind::kResSizeMax},
    {"count[restypes]", Kind::kResTypeCountEq}, {"restypecount", Kind::kResTypeCountEq},
    {"count[restypes]>", Kind::kResTypeCountMin}, {"count[restypes]<", Kind::kResTypeCountMax},
    {"exists[restype]", Kind::kResTypeExists}, {"restypeexists", Kind::kResTypeExists},
    {"md5[bitmap]", Kind::kBitmapMd5}, {"brmd5", Kind::kBitmapMd5},
    {"md5[icon]", Kind::kIconMd5}, {"iconmd5", Kind::kIconMd5},
    {"md5[version]", Kind::kVersionMd5}, {"vermd5", Kind::kVersionMd5},
    {"md5[verpart1]", Kind::kVerPart1Md5}, {"vermd5t1", Kind::kVerPart1Md5},
    {"md5[verpart2]", Kind::kVerPart2Md5}, {"vermd5t2", Kind::kVerPart2Md5},
    {"exists[version]!", Kind::kVersionMissing}, {"vermissing", Kind::kVersionMissing},
    {"field[version]", Kind::kVersionField}, {"verfield", Kind::kVersionField},
    {"field[version]!", Kind::kVersionFieldNot}, {"verfield!", Kind::kVersionFieldNot},

    {"authx509", Kind::kAuthX509},
    {"exists[cert]", Kind::kCertExists}, {"exists[authx509]", Kind::kAuthExists},
    {"exists[cert]!", Kind::kCertMissing}, {"exists[authx509]!", Kind::kAuthMissing},

    {"ini", Kind::kIni},
    {"inilinkbranch", Kind::kUnsupported}, {"target[link]", Kind::kUnsupported},
    {"targetbranch[link]", Kind::kUnsupported}, {"params[link]", Kind::kUnsupported},
};

// What AdvancedCheckParameterSupport answers for a name of kNames. Checks
// dispatch on the same answer (ListCheck::Evaluate): a kind marked skipped
// or unsupported here is skipped or failed there, so the two cannot part.
constexpr rules::ParameterSupport SupportOfKind(Kind kind) {
  switch (kind) {
    case Kind::kSkipped:  // acts when a client walks rule lines or removes results
    case Kind::kMessage:  // only written to the trace
      return rules::ParameterSupport::kSkipped;
    case Kind::kUnsupported:
      return rules::ParameterSupport::kUnsupported;
    default:
      return rules::ParameterSupport::kEvaluated;
  }
}

// Whether a kind's answer rests on the checked file alone (its bytes, size,
// times, mode and path) and on what stays fixed while the library is loaded
// (the machine's versions, the scanner id). No default: a new kind must be
// placed here, or the build fails.
constexpr bool DependsOnTheFileAlone(Kind kind) {
  switch (kind) {
    case Kind::kAgeEq: case Kind::kAgeMin: case Kind::kAgeMax:  // the clock
    case Kind::kExistsFile: case Kind::kExistsFileNot:          // other files
    case Kind::kIni:                                            // another file
    case Kind::kSetEnv: case Kind::kChkEnv: case Kind::kIsEnv:  // state checks change
    case Kind::kClearEnv: case Kind::kDelEnv:
      return false;
    case Kind::kFileName: case Kind::kFilePath: case Kind::kFullPath:
    case Kind::kSizeEq: case Kind::kSizeNe: case Kind::kSizeMin: case Kind::kSizeMax:
    case Kind::kTimestamp: case Kind::kAttribs:
    case Kind::kMd5: case Kind::kEndMd5: case Kind::kSizeMd5: case Kind::kCrc32:
    case Kind::kAreaBegin: case Kind::kAreaEnd: case Kind::kAreaSection:
    case Kind::kAreaSectionIndex: case Kind::kAreaResource:
    case Kind::kFindText: case Kind::kFindBinary: case Kind::kGrepText: case Kind::kEpHex:
    case Kind::kFileType:
    case Kind::kIgnore: case Kind::kWinVer: case Kind::kIeVer:
    case Kind::kBuildEq: case Kind::kBuildNe: case Kind::kBuildMin: case Kind::kBuildMax:
    case Kind::kSkipped: case Kind::kMessage:
    case Kind::kPeChecksum: case Kind::kPeEntryPoint: case Kind::kPeTimestamp:
    case Kind::kPeLinkerVersion: case Kind::kPeImportDirSize: case Kind::kPeExportDirSize:
    case Kind::kExportsMd5: case Kind::kExportExists: case Kind::kExportCountEq:
    case Kind::kExportCountMin: case Kind::kExportCountMax:
    case Kind::kSectionsMd5: case Kind::kSectionMd5: case Kind::kSectionIndexMd5:
    case Kind::kSectionExists: case Kind::kSectionIndexExists:
    case Kind::kSectionsSize: case Kind::kSectionSize: case Kind::kSectionIndexSize:
    case Kind::kSectionCountEq: case Kind::kSectionCountMin: case Kind::kSectionCountMax:
    case Kind::kSectionPhysAddr: case Kind::kSectionPhysSize: case Kind::kSectionVirtAddr:
    case Kind::kSectionVirtSize: case Kind::kSectionCharacteristics:
    case Kind::kResMd5: case Kind::kResExists: case Kind::kResMissing: case Kind::kResSizeEq:
    case Kind::kResSizeMin: case Kind::kResSizeMax:
    case Kind::kResTypeCountEq: case Kind::kResTypeCountMin: case Kind::kResTypeCountMax:
    case Kind::kResTypeExists: case Kind::kBitmapMd5: case Kind::kIconMd5:
    case Kind::kVersionMd5: case Kind::kVerPart1Md5: case Kind::kVerPart2Md5:
    case Kind::kVersionMissing: case Kind::kVersionField: case Kind::kVersionFieldNot:
    case Kind::kAuthX509: case Kind::kCertExists: case Kind::kAuthExists:
    case Kind::kCertMissing: case Kind::kAuthMissing:
    case Kind::kUnsupported:  // fails the list, whatever the file
      return true;
  }
  return false;
}

const std::unordered_map<std::string_view, Kind>& NameIndex() {
  static const std::unordered_map<std::string_view, Kind> index = [] {
    std::unordered_map<std::string_view, Kind> map;
    for (const NameRow& row : kNames) map.emplace(row.name, row.kind);
    return map;
  }();
  return index;
}

// Parameters answered from the path, the metadata and the machine, before
// any file content is read.
bool NeedsNoContent(Kind kind) {
  switch (kind) {
    case Kind::kFileName: case Kind::kFilePath: case Kind::kFullPath:
    case Kind::kSizeEq: case Kind::kSizeNe: case Kind::kSizeMin: case Kind::kSizeMax:
    case Kind::kAgeEq: case Kind::kAgeMin: case Kind::kAgeMax: case Kind::kTimestamp:
    case Kind::kExistsFile: case Kind::kExistsFileNot: case Kind::kAttribs:
    case Kind::kIgnore: case Kind::kWinVer: case Kind::kIeVer:
    case Kind::kBuildEq: case Kind::kBuildNe: case Kind::kBuildMin: case Kind::kBuildMax:
    case Kind::kSkipped: case Kind::kSetEnv: case Kind::kChkEnv: case Kind::kIsEnv:
    case Kind::kClearEnv: case Kind::kDelEnv: case Kind::kMessage:
      return true;
    default:
      return false;
  }
}

// Kinds answered from the caller's MD5 and the machine alone: a list of
// only these (the usual "md5=..." once the service has tested the sizes)
// needs no look at the file, which was most of such a check's cost.
bool AnsweredByDigestAndMachine(Kind kind) {
  switch (kind) {
    case Kind::kMd5: case Kind::kIgnore: case Kind::kWinVer: case Kind::kIeVer:
    case Kind::kBuildEq: case Kind::kBuildNe: case Kind::kBuildMin: case Kind::kBuildMax:
      return true;
    default:
      return false;
  }
}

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

Verdict Holds() { return {true, {}}; }
Verdict HoldsSkipped(std::string reason) { return {true, std::move(reason)}; }
Verdict Fails(std::string reason) { return {false, std::move(reason)}; }
Verdict Test(bool holds, std::string_view what) {
  return holds ? Holds() : Fails(std::string(what));
}
Verdict Malformed(std::string_view expected) {
  return Fails("malformed value, expected " + std::string(expected));
}

// --- Value readers -------------------------------------------------------

std::optional<uint64_t> ParseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<uint32_t> ParseHex32(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), digests::IsHexDigit)) return std::nullopt;
  return digests::HexToInt32(text);
}

std::optional<std::string> ParseHexBytes(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), digests::IsHexDigit)) return std::nullopt;
  return digests::HexPairsToBytes(text, false);
}

std::optional<bool> ParseFlag(std::string_view text) {
  if (text == "1") return true;
  if (text == "0") return false;
  return std::nullopt;
}

// A file size as the service's own size check reads it (optional blanks and
// sign, decimal or hexadecimal after "$", "x" or "0x", anything malformed
// reading as 0), but in 64 bits, so sizes beyond 2 GiB can be written.
int64_t ReadSizeValue(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("$") || text.starts_with("x") || text.starts_with("X")) {
    base = 16;
    text.remove_prefix(1);
  } else if (text.starts_with("0x") || text.starts_with("0X")) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    const bool digit = base == 16 ? digests::IsHexDigit(c) : (c >= '0' && c <= '9');
    if (!digit) return 0;
    const uint64_t d = static_cast<uint64_t>(digests::HexDigitValue(c));
    if (value > (static_cast<uint64_t>(INT64_MAX) - d) / static_cast<uint64_t>(base)) return 0;
    value = value * static_cast<uint64_t>(base) + d;
  }
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

std::pair<std::string_view, std::optional<std::string_view>> SplitFirst(std::string_view text,
                                                                         char separator) {
  const size_t at = text.find(separator);
  if (at == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + 1)};
}

std::pair<std::string_view, std::optional<std::string_view>> SplitLast(std::string_view text,
                                                                        char separator) {
  const size_t at = text.rfind(separator);
  if (at == std::string_view::npos) return {text, std::nullopt};
  return {text.substr(0, at), text.substr(at + 1)};
}

// Resource types by the names resource scripts give them.
constexpr std::pair<std::string_view, uint32_t> kResourceTypeNames[] = {
    {"CURSOR", 1},   {"BITMAP", 2},      {"ICON", 3},          {"MENU", 4},
    {"DIALOG", 5},   {"STRING", 6},      {"FONTDIR", 7},       {"FONT", 8},
    {"ACCELERATOR", 9}, {"RCDATA", 10},  {"MESSAGETABLE", 11}, {"GROUP_CURSOR", 12},
    {"GROUP_ICON", 14}, {"VERSION", 16}, {"DLGINCLUDE", 17},   {"PLUGPLAY", 19},
    {"VXD", 20},     {"ANICURSOR", 21},  {"ANIICON", 22},      {"HTML", 23},
    {"MANIFEST", 24},
};

ResourceId ReadResourceId(std::string_view text, bool is_type) {
  ResourceId id;
  std::string_view digits = text.starts_with("#") ? text.substr(1) : text;
  if (const auto number = ParseDecimal(digits); number && *number <= UINT32_MAX) {
    id.id = static_cast<uint32_t>(*number);
    return id;
  }
  if (is_type) {
    std::string upper = digests::AsciiUpper(text);
    if (upper.starts_with("RT_")) upper.erase(0, 3);
    for (const auto& [name, number] : kResourceTypeNames) {
      if (upper == name) {
        id.id = number;
        return id;
      }
    }
  }
  id.is_name = true;
  id.name = std::string(text);
  return id;
}

// A dotted version "6.1.7601" as its numbers.
std::optional<std::vector<uint64_t>> ParseVersion(std::string_view text) {
  std::vector<uint64_t> parts;
  while (true) {
    const auto [head, rest] = SplitFirst(text, '.');
    const auto number = ParseDecimal(head);
    if (!number) return std::nullopt;
    parts.push_back(*number);
    if (!rest) return parts;
    text = *rest;
  }
}

// -1, 0 or 1 comparing `version` with `bound` over the bound's parts only.
int CompareVersionPrefix(const std::vector<uint64_t>& version, const std::vector<uint64_t>& bound) {
  for (size_t i = 0; i < bound.size(); ++i) {
    const uint64_t part = i < version.size() ? version[i] : 0;
    if (part != bound[i]) return part < bound[i] ? -1 : 1;
  }
  return 0;
}

Verdict VersionInRange(std::string_view machine, std::string_view range, std::string_view what) {
  const auto version = ParseVersion(machine);
  if (!version) return Fails("the machine's " + std::string(what) + " is not a version");
  const auto [low_text, high_text] = SplitFirst(range, '-');
  std::optional<std::vector<uint64_t>> low;
  std::optional<std::vector<uint64_t>> high;
  if (!low_text.empty() && !(low = ParseVersion(low_text))) return Malformed("V or V-V");
  if (!high_text) {
    if (!low) return Malformed("V or V-V");
    high = low;
  } else if (!high_text->empty() && !(high = ParseVersion(*high_text))) {
    return Malformed("V or V-V");
  }
  if (!low && !high) return Malformed("V or V-V");
  const bool holds = (!low || CompareVersionPrefix(*version, *low) >= 0) &&
                     (!high || CompareVersionPrefix(*version, *high) <= 0);
  return Test(holds, std::string(what) + " " + std::string(machine) + " is outside the range");
}

enum class Relation { kEqual, kUnequal, kAtLeast, kAtMost };

template <typename T>
bool Compare(T actual, Relation relation, T wanted) {
  switch (relation) {
    case Relation::kEqual: return actual == wanted;
    case Relation::kUnequal: return actual != wanted;
    case Relation::kAtLeast: return actual >= wanted;
    case Relation::kAtMost: return actual <= wanted;
  }
  return false;
}

Verdict CompareCount(uint64_t actual, Relation relation, std::string_view value,
                     std::string_view what) {
  const auto wanted = ParseDecimal(value);
  if (!wanted) return Malformed("a decimal number");
  return Test(Compare(actual, relation, *wanted), std::string(what) + " is " +
                                                       std::to_string(actual));
}

// Compare-rule matching as the rest of the rule language does it:
// wildcards by default, prefixes allowed, ASCII case ignored. A bad regular
// expression throws matching::RegexError.
bool MatchText(std::string_view text, std::string_view pattern) {
  return matching::MatchesPattern(text, pattern, true, matching::CompareKind::kWildcard);
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view FolderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return path.substr(0, 1);  // "/"
  return path.substr(0, slash);
}

std::optional<std::chrono::sys_seconds> ParseTimestamp(std::string_view text, bool* has_time) {
  // yyyy-mm-dd or yyyy-mm-dd hh:nn:ss
  if (text.size() != 10 && text.size() != 19) return std::nullopt;
  auto number = [&](size_t at, size_t length) { return ParseDecimal(text.substr(at, length)); };
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = number(0, 4);
  const auto month = number(5, 2);
  const auto day = number(8, 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(*year)),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  std::chrono::sys_seconds at = std::chrono::sys_days(date);
  *has_time = text.size() == 19;
  if (*has_time) {
    if (text[10] != ' ' || text[13] != ':' || text[16] != ':') return std::nullopt;
    const auto hour = number(11, 2);
    const auto minute = number(14, 2);
    const auto second = number(17, 2);
    if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) {
      return std::nullopt;
    }
    at += std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
          std::chrono::seconds(*second);
  }
  return at;
}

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

// One parameter list being checked against one file.
class ListCheck {
 public:
  ListCheck(ScannedFile& file, const MachineVersions& versions, const platform::Clock& clock,
            uint8_t scanner_id)
      : file_(file), versions_(versions), clock_(clock), scanner_id_(scanner_id) {}

  void CollectArea(const Param& p) {
    switch (p.kind) {
      case Kind::kAreaBegin:
        if (auto v = ParseDecimal(p.value)) area_.begin = v;
        break;
      case Kind::kAreaEnd:
        if (auto v = ParseDecimal(p.value)) area_.end = v;
        break;
      case Kind::kAreaSection:
        area_.base = SearchArea::Base::kSectionName;
        area_.section_name = p.value;
        break;
      case Kind::kAreaSectionIndex:
        if (auto v = ParseDecimal(p.value)) {
          area_.base = SearchArea::Base::kSectionIndex;
          area_.section_index = *v;
        }
        break;
      case Kind::kAreaResource:
        area_.base = SearchArea::Base::kResource;
        area_.resource = p.value;
        break;
      default:
        break;
    }
  }

  Verdict Evaluate(const Param& p) {
    switch (SupportOfKind(p.kind)) {
      case rules::ParameterSupport::kSkipped:
        return HoldsSkipped(p.kind == Kind::kMessage
                                ? "message: " + std::string(p.value)
                                : "skipped: acts when a client walks rule lines or removes "
                                  "results");
      case rules::ParameterSupport::kUnsupported:
        return Fails("not supported by this library");
      default:
        break;
    }
    try {
      return EvaluateOrThrow(p);
    } catch (const matching::RegexError& e) {
      return Fails(e.what());
    }
  }

 private:
  Verdict EvaluateOrThrow(const Param& p);
  Verdict EvaluateSections(const Param& p, const PeFile& pe);
  Verdict EvaluateResources(const Param& p, const PeFile& pe);
  Verdict EvaluateSigner(const Param& p, const FileContent& content);

  // The content, or nullptr with *why set.
  const FileContent* Content(std::string* why) {
    if (!content_) content_ = file_.Content();
    if (!content_) {
      *why = !file_.is_regular()        ? "not a regular file"
             : file_.content_too_large() ? "file too large to read whole"
                                         : "file cannot be read";
    }
    return content_.get();
  }
  std::optional<std::string_view> Area(const FileContent& content, std::string* why);
  Verdict Search(const Param& p);
  Verdict Digest(std::optional<Md5Digest> actual, std::string_view wanted_text,
                 std::string_view what) {
    const auto wanted = digests::Md5FromHex(wanted_text);
    if (!wanted) return Malformed("32 hexadecimal digits");
    if (!actual) return Fails(std::string(what) + " cannot be read");
    return Test(*actual == *wanted, std::string(what) + " differs");
  }
  Verdict DataDigest(std::optional<std::string_view> data, std::string_view wanted_text,
                     std::string_view what) {
    return Digest(data ? std::optional(digests::DigestStringMD5(*data)) : std::nullopt,
                  wanted_text, what);
  }

  ScannedFile& file_;
  const MachineVersions& versions_;
  const platform::Clock& clock_;
  const uint8_t scanner_id_;
  SearchArea area_;
  std::map<std::string, std::string> environment_;  // names upper-cased
  std::shared_ptr<const FileContent> content_;
};

std::optional<std::string_view> ListCheck::Area(const FileContent& content, std::string* why) {
  std::string_view base = content.bytes();
  if (area_.base != SearchArea::Base::kFile) {
    const PeFile* pe = content.Pe();
    if (pe == nullptr) {
      *why = "the search area names a part of an executable; this is none";
      return std::nullopt;
    }
    std::optional<std::string_view> data;
    if (area_.base == SearchArea::Base::kSectionName) {
      if (const PeSection* section = pe->FindSection(area_.section_name)) {
        data = pe->SectionData(*section);
      }
    } else if (area_.base == SearchArea::Base::kSectionIndex) {
      if (area_.section_index < pe->sections().size()) {
        data = pe->SectionData(pe->sections()[area_.section_index]);
      }
    } else {
      const auto [type, name] = SplitFirst(area_.resource, '|');
      if (name) {
        if (const PeResource* resource =
                pe->FindResource(ReadResourceId(type, true), ReadResourceId(*name, false))) {
          data = resource->data;
        }
      }
    }
    if (!data) {
      *why = "the search area's section or resource is absent";
      return std::nullopt;
    }
    base = *data;
  }
  const uint64_t begin = area_.begin.value_or(0);
  const uint64_t end = std::min<uint64_t>(area_.end.value_or(base.size()), base.size());
  if (begin >= end) {
    *why = "the search area is empty";
    return std::nullopt;
  }
  return base.substr(begin, end - begin);
}

Verdict ListCheck::Search(const Param& p) {
  std::string why;
  // Text and bytes in the file itself are searched by the file's facts,
  // which read a large file piece by piece instead of whole; the same
  // verdicts, in the same order of failures, as the search of the content.
  if (area_.base == SearchArea::Base::kFile && p.kind != Kind::kGrepText && !content_) {
    if (!file_.is_regular()) return Fails("not a regular file");
    if (file_.content_too_large()) return Fails("file too large to read whole");
    if (!file_.CanRead()) return Fails("file cannot be read");
    const uint64_t size = file_.key().size;
    const uint64_t begin = area_.begin.value_or(0);
    const uint64_t end = std::min<uint64_t>(area_.end.value_or(size), size);
    if (begin >= end) return Fails("the search area is empty");
    std::optional<std::string> bytes;
    if (p.kind == Kind::kFindText) {
      if (p.value.empty()) return Malformed("a text");
      bytes = p.value;
    } else {
      bytes = ParseHexBytes(p.value);
      if (!bytes) return Malformed("pairs of hexadecimal digits");
    }
    if (bytes->empty()) return Test(true, "");  // as the search of the content: found
    const std::optional<bool> found = file_.Contains(*bytes, begin, end);
    if (!found) return Fails("file cannot be read");
    return Test(*found, p.kind == Kind::kFindText ? "text not found" : "bytes not found");
  }
  const FileContent* content = Content(&why);
  if (content == nullptr) return Fails(why);
  const auto area = Area(*content, &why);
  if (!area) return Fails(why);
  switch (p.kind) {
    case Kind::kFindText:
      if (p.value.empty()) return Malformed("a text");
      return Test(matching::BoyerMooreContains(*area, p.value, false), "text not found");
    case Kind::kFindBinary: {
      const auto bytes = ParseHexBytes(p.value);
      if (!bytes) return Malformed("pairs of hexadecimal digits");
      return Test(matching::BoyerMooreContains(*area, *bytes, false), "bytes not found");
    }
    default:
      if (p.value.empty()) return Malformed("a regular expression");
      return Test(matching::RegexSearch(p.value, *area, false), "expression not found");
  }
}

Verdict ListCheck::EvaluateOrThrow(const Param& p) {
  const FileKey& key = file_.key();
  switch (p.kind) {
    case Kind::kFileName:
      return Test(MatchText(BaseName(file_.path()), p.value), "file name differs");
    case Kind::kFilePath:
      return Test(MatchText(FolderOf(file_.path()), p.value), "folder differs");
    case Kind::kFullPath:
      return Test(MatchText(file_.path(), p.value), "path differs");

    case Kind::kSizeEq: case Kind::kSizeNe: case Kind::kSizeMin: case Kind::kSizeMax: {
      const Relation relation = p.kind == Kind::kSizeEq   ? Relation::kEqual
                                : p.kind == Kind::kSizeNe ? Relation::kUnequal
                                : p.kind == Kind::kSizeMin ? Relation::kAtLeast
                                                           : Relation::kAtMost;
      return Test(Compare(static_cast<int64_t>(key.size), relation, ReadSizeValue(p.value)),
                  "size is " + std::to_string(key.size));
    }

    case Kind::kAgeEq: case Kind::kAgeMin: case Kind::kAgeMax: {
      const auto wanted = ParseDecimal(p.value);
      if (!wanted) return Malformed("a number of days");
      const auto changed = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(key.mtime_ns)));
      const auto days = std::chrono::floor<std::chrono::days>(clock_.Now() - changed).count();
      const Relation relation = p.kind == Kind::kAgeEq    ? Relation::kEqual
                                : p.kind == Kind::kAgeMin ? Relation::kAtLeast
                                                          : Relation::kAtMost;
      return Test(Compare<int64_t>(days, relation, static_cast<int64_t>(*wanted)),
                  "age is " + std::to_string(days) + " days");
    }

    case Kind::kTimestamp: {
      bool has_time = false;
      const auto wanted = ParseTimestamp(p.value, &has_time);
      if (!wanted) return Malformed("yyyy-mm-dd or yyyy-mm-dd hh:nn:ss");
      const auto changed = std::chrono::floor<std::chrono::seconds>(
          std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(key.mtime_ns)));
      const bool holds = has_time ? changed == *wanted
                                  : std::chrono::floor<std::chrono::days>(changed) ==
                                        std::chrono::floor<std::chrono::days>(*wanted);
      return Test(holds, "last change at another time");
    }

    case Kind::kExistsFile: case Kind::kExistsFileNot: {
      // A bare name: the parameter looks beside the scanned file, nowhere else.
      if (p.value.empty() || p.value.find('/') != std::string_view::npos || p.value == "." ||
          p.value == "..") {
        return Malformed("a file name without folder");
      }
      bool found = false;
      std::error_code ec;
      const std::string folder(FolderOf(file_.path()).empty() ? "." : FolderOf(file_.path()));
      const std::string_view own_name = BaseName(file_.path());
      for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
           it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) continue;
        const std::string name = it->path().filename().string();
        if (name != own_name && MatchText(name, p.value)) {
          found = true;
          break;
        }
      }
      const bool want = p.kind == Kind::kExistsFile;
      return Test(found == want, found ? "such a file exists" : "no such file beside it");
    }

    case Kind::kAttribs: {
      if (p.value.empty()) return Malformed("letters of RHSAD");
      std::string ignored;
      for (char letter : digests::AsciiUpper(p.value)) {
        switch (letter) {
          case 'R':
            if ((file_.mode() & 0222) != 0) return Fails("writable, not read-only");
            break;
          case 'H':
            if (!BaseName(file_.path()).starts_with(".")) return Fails("not hidden");
            break;
          case 'D':
            if (!file_.is_directory()) return Fails("not a folder");
            break;
          case 'A': case 'S':
            ignored += letter;
            break;
          default:
            return Malformed("letters of RHSAD");
        }
      }
      if (!ignored.empty()) return HoldsSkipped("attributes " + ignored + " mean nothing here");
      return Holds();
    }

    case Kind::kMd5:
      return Digest(file_.Md5(), p.value, "MD5");
    case Kind::kCrc32: {
      const auto wanted = ParseHex32(p.value);
      if (!wanted || p.value.size() != 8) return Malformed("8 hexadecimal digits");
      const auto actual = file_.Crc32();
      if (!actual) return Fails("CRC-32 cannot be read");
      return Test(*actual == *wanted, "CRC-32 differs");
    }
    case Kind::kSizeMd5: {
      const auto [length_text, hash] = SplitFirst(p.value, '|');
      const auto length = ParseDecimal(length_text);
      if (!length || !hash) return Malformed("SIZE|HASH");
      return Digest(file_.RangeMd5(0, *length), *hash, "MD5 of the first bytes");
    }
    case Kind::kEndMd5: {
      const auto [numbers, hash] = SplitLast(p.value, '|');
      const auto [length_text, delta_text] = SplitFirst(numbers, '|');
      const auto length = ParseDecimal(length_text);
      const auto delta = delta_text ? ParseDecimal(*delta_text) : std::optional<uint64_t>(0);
      if (!hash || !length || !delta) return Malformed("SIZE|DELTA|HASH");
      if (*delta > key.size || *length > key.size - *delta) {
        return Fails("file shorter than the range");
      }
      return Digest(file_.RangeMd5(key.size - *delta - *length, *length), *hash,
                    "MD5 of the last bytes");
    }

    case Kind::kAreaBegin: case Kind::kAreaEnd: case Kind::kAreaSectionIndex:
      return Test(ParseDecimal(p.value).has_value(), "malformed value, expected an offset");
    case Kind::kAreaSection:
      return Test(!p.value.empty(), "malformed value, expected a section name");
    case Kind::kAreaResource:
      return Test(SplitFirst(p.value, '|').second.has_value(),
                  "malformed value, expected TYPE|NAME");
    case Kind::kFindText: case Kind::kFindBinary: case Kind::kGrepText:
      return Search(p);

    case Kind::kFileType: {
      const auto holds = IsOfType(file_.Type(), BaseName(file_.path()), p.value);
      if (!holds) return Malformed("a file type such as PE, Zip or Text");
      return Test(*holds, "file is of another type (" + file_.Type().description + ")");
    }

    case Kind::kIgnore: {
      std::string_view rest = p.value;
      bool listed = false;
      while (true) {
        const auto [id_text, more] = SplitFirst(rest, '+');
        const auto id = ParseDecimal(id_text);
        if (!id || *id > 255) return Malformed("scanner ids joined by +");
        listed = listed || *id == scanner_id_;
        if (!more) break;
        rest = *more;
      }
      return Test(!listed, "ignored by scanner " + std::to_string(scanner_id_));
    }
    case Kind::kWinVer:
      return VersionInRange(versions_.winver, p.value, "winver");
    case Kind::kIeVer:
      return VersionInRange(versions_.iever, p.value, "iever");
    case Kind::kBuildEq: case Kind::kBuildNe: case Kind::kBuildMin: case Kind::kBuildMax: {
      if (!versions_.build) return Fails("no build is configured ([machine] build)");
      const Relation relation = p.kind == Kind::kBuildEq   ? Relation::kEqual
                                : p.kind == Kind::kBuildNe ? Relation::kUnequal
                                : p.kind == Kind::kBuildMin ? Relation::kAtLeast
                                                            : Relation::kAtMost;
      return CompareCount(*versions_.build, relation, p.value, "build");
    }
    case Kind::kSetEnv: {
      const auto [name, value] = SplitFirst(p.value, '=');
      if (name.empty()) return Malformed("NAME[=VALUE]");
      environment_[digests::AsciiUpper(name)] = std::string(value.value_or(""));
      return Holds();
    }
    case Kind::kChkEnv: {
      const auto [name, value] = SplitFirst(p.value, '=');
      if (name.empty() || !value) return Malformed("NAME=VALUE");
      const auto found = environment_.find(digests::AsciiUpper(name));
      return Test(found != environment_.end() && found->second == *value,
                  "variable does not hold the value");
    }
    case Kind::kIsEnv:
      if (p.value.empty()) return Malformed("NAME");
      return Test(environment_.contains(digests::AsciiUpper(p.value)), "variable not set");
    case Kind::kDelEnv:
      if (p.value.empty()) return Malformed("NAME");
      environment_.erase(digests::AsciiUpper(p.value));
      return Holds();
    case Kind::kClearEnv: {
      const auto flag = ParseFlag(p.value);
      if (!flag) return Malformed("0 or 1");
      if (*flag) environment_.clear();
      return Holds();
    }

    case Kind::kIni: {
      const auto [section, rest] = SplitFirst(p.value, '|');
      if (!rest) return Malformed("SECTION|VALUE|DATA");
      const auto [name, data] = SplitFirst(*rest, '|');
      if (!data || section.empty() || name.empty()) return Malformed("SECTION|VALUE|DATA");
      std::string why;
      const FileContent* content = Content(&why);
      if (content == nullptr) return Fails(why);
      const std::string wanted_section = digests::AsciiUpper(section);
      const std::string wanted_name = digests::AsciiUpper(name);
      std::string_view text = content->bytes();
      bool in_section = false;
      while (!text.empty()) {
        const size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
          line.remove_prefix(1);
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
          line.remove_suffix(1);
        }
        if (line.starts_with("[")) {
          const size_t close = line.find(']');
          in_section = close != std::string_view::npos &&
                       digests::AsciiUpper(line.substr(1, close - 1)) == wanted_section;
          continue;
        }
        if (!in_section) continue;
        const auto [key_text, value_text] = SplitFirst(line, '=');
        if (!value_text) continue;
        std::string_view key_trimmed = key_text;
        while (!key_trimmed.empty() && key_trimmed.back() == ' ') key_trimmed.remove_suffix(1);
        std::string_view value_trimmed = *value_text;
        while (!value_trimmed.empty() && value_trimmed.front() == ' ') {
          value_trimmed.remove_prefix(1);
        }
        if (digests::AsciiUpper(key_trimmed) == wanted_name && MatchText(value_trimmed, *data)) {
          return Holds();
        }
      }
      return Fails("no such value in the ini file");
    }

    default:
      break;
  }

  // Everything below reads the file's content; most need an executable.
  std::string why;
  const FileContent* content = Content(&why);
  if (content == nullptr) return Fails(why);

  if (p.kind == Kind::kCertExists || p.kind == Kind::kCertMissing ||
      p.kind == Kind::kAuthExists || p.kind == Kind::kAuthMissing) {
    const auto flag = ParseFlag(p.value);
    if (!flag) return Malformed("0 or 1");
    const PeFile* pe = content->Pe();
    const bool present = (p.kind == Kind::kCertExists || p.kind == Kind::kCertMissing)
                             ? pe != nullptr && pe->has_certificate_table()
                             : content->Signer().has_value();
    const bool wants_present = p.kind == Kind::kCertExists || p.kind == Kind::kAuthExists;
    return Test((present == wants_present) == *flag,
                present ? "a signature is present" : "no signature");
  }

  const PeFile* pe = content->Pe();
  if (pe == nullptr) return Fails("not an executable");

  switch (p.kind) {
    case Kind::kEpHex: {
      const auto [offset_text, pattern] = SplitFirst(p.value, '|');
      const auto offset = ParseDecimal(offset_text);
      if (!offset || !pattern || pattern->empty() || pattern->size() % 2 != 0) {
        return Malformed("OFFSET|HEX with ?? for any byte");
      }
      const auto entry = pe->AddressToOffset(pe->entry_point());
      if (!entry) return Fails("the entry point lies outside the file");
      const std::string_view bytes = content->bytes();
      const uint64_t count = pattern->size() / 2;
      if (*offset > bytes.size() || *entry > bytes.size() - *offset ||
          count > bytes.size() - *entry - *offset) {
        return Fails("the bytes lie beyond the end of the file");
      }
      const uint64_t start = *entry + *offset;
      for (uint64_t i = 0; i < count; ++i) {
        const std::string_view pair = pattern->substr(2 * i, 2);
        if (pair == "??") continue;
        if (!digests::IsHexDigit(pair[0]) || !digests::IsHexDigit(pair[1])) {
          return Malformed("OFFSET|HEX with ?? for any byte");
        }
        if (static_cast<uint8_t>(bytes[start + i]) != digests::HexPairToByte(pair)) {
          return Fails("bytes at the entry point differ");
        }
      }
      return Holds();
    }

    case Kind::kPeChecksum: case Kind::kPeEntryPoint: case Kind::kPeTimestamp: {
      const auto wanted = ParseHex32(p.value);
      if (!wanted) return Malformed("8 hexadecimal digits");
      const uint32_t actual = p.kind == Kind::kPeChecksum     ? pe->checksum()
                              : p.kind == Kind::kPeEntryPoint ? pe->entry_point()
                                                              : pe->timestamp();
      return Test(actual == *wanted, "header field is " + digests::Int32ToHex(actual));
    }
    case Kind::kPeLinkerVersion: {
      const auto [major, minor] = SplitFirst(p.value, '.');
      const auto major_number = ParseDecimal(major);
      const auto minor_number = minor ? ParseDecimal(*minor) : std::nullopt;
      if (!major_number || !minor_number) return Malformed("MAJOR.MINOR");
      return Test(*major_number == pe->linker_major() && *minor_number == pe->linker_minor(),
                  "linker version is " + std::to_string(pe->linker_major()) + "." +
                      std::to_string(pe->linker_minor()));
    }
    case Kind::kPeImportDirSize:
      return CompareCount(pe->directory(1).second, Relation::kEqual, p.value,
                          "import directory size");
    case Kind::kPeExportDirSize:
      return CompareCount(pe->directory(0).second, Relation::kEqual, p.value,
                          "export directory size");

    case Kind::kExportsMd5: {
      if (!pe->has_exports()) return Fails("no export table");
      digests::Md5 md5;
      for (const std::string& name : pe->export_names()) {
        md5.Update(std::string_view(name.c_str(), name.size() + 1));
      }
      return Digest(md5.Finish(), p.value, "MD5 of the exported names");
    }
    case Kind::kExportExists: {
      if (p.value.empty()) return Malformed("a function name");
      const auto& names = pe->export_names();
      return Test(std::find(names.begin(), names.end(), p.value) != names.end(),
                  "no such export");
    }
    case Kind::kExportCountEq:
      return CompareCount(pe->export_function_count(), Relation::kEqual, p.value, "exports");
    case Kind::kExportCountMin:
      return CompareCount(pe->export_function_count(), Relation::kAtLeast, p.value, "exports");
    case Kind::kExportCountMax:
      return CompareCount(pe->export_function_count(), Relation::kAtMost, p.value, "exports");

    case Kind::kVersionMissing: {
      const auto flag = ParseFlag(p.value);
      if (!flag) return Malformed("0 or 1");
      const bool missing = !pe->version().has_value();
      return Test(missing == *flag, missing ? "no version information" : "has version information");
    }
    case Kind::kVersionMd5: case Kind::kVerPart1Md5: case Kind::kVerPart2Md5: {
      const auto& version = pe->version();
      std::optional<std::string_view> data;
      if (version) {
        data = p.kind == Kind::kVersionMd5    ? version->whole
               : p.kind == Kind::kVerPart1Md5 ? version->fixed
                                              : version->rest;
        if (data->empty() && p.kind != Kind::kVersionMd5) data.reset();
      }
      return DataDigest(data, p.value, "MD5 of the version information");
    }
    case Kind::kVersionField: case Kind::kVersionFieldNot: {
      const auto [field, data] = SplitFirst(p.value, '|');
      if (field.empty() || !data) return Malformed("FIELD|DATA");
      bool holds = false;
      if (const auto& version = pe->version()) {
        const std::string wanted = digests::AsciiUpper(field);
        for (const auto& [name, value] : version->strings) {
          if (digests::AsciiUpper(name) == wanted && MatchText(value, *data)) {
            holds = true;
            break;
          }
        }
      }
      const bool wants = p.kind == Kind::kVersionField;
      return Test(holds == wants, holds ? "the field holds the data" : "no field holds the data");
    }

    case Kind::kAuthX509:
      return EvaluateSigner(p, *content);

    default:
      break;
  }
  if (p.kind >= Kind::kSectionsMd5 && p.kind <= Kind::kSectionCharacteristics) {
    return EvaluateSections(p, *pe);
  }
  return EvaluateResources(p, *pe);
}

Verdict ListCheck::EvaluateSections(const Param& p, const PeFile& pe) {
  const auto& sections = pe.sections();
  switch (p.kind) {
    case Kind::kSectionsMd5:
      return DataDigest(pe.section_table(), p.value, "MD5 of the section table");
    case Kind::kSectionExists:
      if (p.value.empty()) return Malformed("a section name");
      return Test(pe.FindSection(p.value) != nullptr, "no such section");
    case Kind::kSectionIndexExists: {
      const auto index = ParseDecimal(p.value);
      if (!index) return Malformed("a section index");
      return Test(*index < sections.size(), "no such section");
    }
    case Kind::kSectionsSize: {
      uint64_t total = 0;
      for (const PeSection& section : sections) total += section.raw_size;
      return CompareCount(total, Relation::kEqual, p.value, "size of all sections");
    }
    case Kind::kSectionCountEq:
      return CompareCount(sections.size(), Relation::kEqual, p.value, "sections");
    case Kind::kSectionCountMin:
      return CompareCount(sections.size(), Relation::kAtLeast, p.value, "sections");
    case Kind::kSectionCountMax:
      return CompareCount(sections.size(), Relation::kAtMost, p.value, "sections");
    default:
      break;
  }

  // SECTION|VALUE forms: by name or by index from 0.
  const auto [which, wanted] = SplitLast(p.value, '|');
  if (which.empty() || !wanted) return Malformed("SECTION|VALUE");
  const PeSection* section = nullptr;
  if (p.kind == Kind::kSectionMd5 || p.kind == Kind::kSectionSize) {
    section = pe.FindSection(which);
  } else {
    const auto index = ParseDecimal(which);
    if (!index) return Malformed("INDEX|VALUE");
    if (*index < sections.size()) section = &sections[*index];
  }
  if (section == nullptr) return Fails("no such section");
  switch (p.kind) {
    case Kind::kSectionMd5: case Kind::kSectionIndexMd5:
      return DataDigest(pe.SectionData(*section), *wanted, "MD5 of the section");
    case Kind::kSectionSize: case Kind::kSectionIndexSize: case Kind::kSectionPhysSize:
      return CompareCount(section->raw_size, Relation::kEqual, *wanted, "section size");
    case Kind::kSectionVirtSize:
      return CompareCount(section->virtual_size, Relation::kEqual, *wanted, "virtual size");
    default: {
      const auto number = ParseHex32(*wanted);
      if (!number) return Malformed("8 hexadecimal digits");
      const uint32_t actual = p.kind == Kind::kSectionPhysAddr   ? section->raw_offset
                              : p.kind == Kind::kSectionVirtAddr ? section->virtual_address
                                                                 : section->characteristics;
      return Test(actual == *number, "section field is " + digests::Int32ToHex(actual));
    }
  }
}

Verdict ListCheck::EvaluateResources(const Param& p, const PeFile& pe) {
  switch (p.kind) {
    case Kind::kResTypeCountEq:
      return CompareCount(pe.resource_type_count(), Relation::kEqual, p.value, "resource types");
    case Kind::kResTypeCountMin:
      return CompareCount(pe.resource_type_count(), Relation::kAtLeast, p.value,
                          "resource types");
    case Kind::kResTypeCountMax:
      return CompareCount(pe.resource_type_count(), Relation::kAtMost, p.value,
                          "resource types");
    case Kind::kResTypeExists: {
      if (p.value.empty()) return Malformed("a resource type");
      const ResourceId type = ReadResourceId(p.value, true);
      const auto& resources = pe.resources();
      return Test(std::any_of(resources.begin(), resources.end(),
                              [&](const PeResource& r) { return SameResourceId(r.type, type); }),
                  "no resource of that type");
    }
    case Kind::kBitmapMd5: case Kind::kIconMd5: {
      const auto [name, hash] = SplitLast(p.value, '|');
      if (name.empty() || !hash) return Malformed("NAME|HASH");
      const ResourceId type{false, p.kind == Kind::kBitmapMd5 ? kResourceTypeBitmap
                                                                : kResourceTypeIcon, {}};
      const PeResource* resource = pe.FindResource(type, ReadResourceId(name, false));
      if (resource == nullptr) return Fails("no such resource");
      return DataDigest(resource->data, *hash, "MD5 of the resource");
    }
    default:
      break;
  }

  // TYPE|NAME and TYPE|NAME|VALUE forms.
  const bool has_value = p.kind != Kind::kResExists && p.kind != Kind::kResMissing;
  std::string_view type_and_name = p.value;
  std::optional<std::string_view> wanted;
  if (has_value) {
    std::tie(type_and_name, wanted) = SplitLast(p.value, '|');
    if (!wanted) return Malformed("TYPE|NAME|VALUE");
  }
  const auto [type, name] = SplitFirst(type_and_name, '|');
  if (type.empty() || !name || name->empty()) return Malformed("TYPE|NAME");
  const PeResource* resource =
      pe.FindResource(ReadResourceId(type, true), ReadResourceId(*name, false));
  switch (p.kind) {
    case Kind::kResExists:
      return Test(resource != nullptr, "no such resource");
    case Kind::kResMissing:
      return Test(resource == nullptr, "the resource exists");
    default:
      break;
  }
  if (resource == nullptr) return Fails("no such resource");
  switch (p.kind) {
    case Kind::kResMd5:
      return DataDigest(resource->data, *wanted, "MD5 of the resource");
    case Kind::kResSizeEq:
      return CompareCount(resource->size, Relation::kEqual, *wanted, "resource size");
    case Kind::kResSizeMin:
      return CompareCount(resource->size, Relation::kAtLeast, *wanted, "resource size");
    default:
      return CompareCount(resource->size, Relation::kAtMost, *wanted, "resource size");
  }
}

Verdict ListCheck::EvaluateSigner(const Param& p, const FileContent& content) {
  const auto [field, data] = SplitFirst(p.value, ':');
  if (field.empty() || !data) return Malformed("FIELD:DATA");
  const auto& signer = content.Signer();
  if (!signer) return Fails("no readable signature");
  const std::string_view pattern = *data;
  return Test(signer->AnyValue(field, [pattern](const std::string& value) {
    return MatchText(value, pattern);
  }), "the signer's field differs");
}

}  // namespace

MachineVersions ReadMachineVersions(const platform::Settings& settings) {
  MachineVersions versions;
  auto version = [&](std::string_view key, std::string& out) {
    if (const auto value = settings.Get(kMachineSection, key)) {
      if (!ParseVersion(*value)) {
        throw SettingsError(settings.source() + ": [machine] " + std::string(key) +
                            " must be a dotted version such as 6.1, not \"" + *value + "\"");
      }
      out = *value;
    }
  };
  version(kWinverKey, versions.winver);
  version(kIeverKey, versions.iever);
  if (settings.Get(kMachineSection, kBuildKey)) {
    versions.build =
        static_cast<uint64_t>(settings.RequireInt(kMachineSection, kBuildKey, 0, INT64_MAX));
  }
  return versions;
}

Evaluator::Evaluator(FileFactsCache& cache, const platform::Clock& clock, Trace& trace)
    : cache_(cache), clock_(clock), trace_(trace) {}

void Evaluator::SetMachineVersions(MachineVersions versions) {
  std::lock_guard lock(versions_mu_);
  versions_ = std::move(versions);
}

bool Evaluator::Check(const std::string& file, std::string_view params, uint8_t scanner_id,
                      const std::optional<Md5Digest>& known_md5) {
  // After a cancel nothing is confirmed: a check may have run on facts cut
  // short (content read in part), or on none at all.
  if (cache_.cancelled()) return false;
  const std::vector<std::string> entries = rules::SplitCommaText(params);
  std::vector<Param> list;
  bool unknown = false;
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    Param p;
    p.entry = entry;
    const size_t equals = p.entry.find('=');
    p.name = p.entry.substr(0, equals);
    p.value = equals == std::string_view::npos ? std::string_view() : p.entry.substr(equals + 1);
    const auto& index = NameIndex();
    const auto found = index.find(p.name);
    if (found == index.end()) {
      trace_.Once("unknown:" + std::string(p.name),
                  "advcheck: unknown parameter \"" + std::string(p.name) +
                      "\": lists that use it never match");
      unknown = true;
      continue;
    }
    p.kind = found->second;
    list.push_back(p);
  }
  auto trace = [&](const Param& p, std::string_view reason) {
    if (trace_.debug()) {
      trace_.Debug("advcheck: " + file + ": " + std::string(p.entry) + ": " + std::string(reason));
    }
  };
  if (unknown) {
    if (trace_.debug()) trace_.Debug("advcheck: " + file + ": unknown parameter names");
    return false;
  }

  // The caller's digest stands for the file (it read the file for it):
  // with it, a list of digests and machine conditions is answered without
  // a look at the disk.
  const bool digest_suffices =
      known_md5 && std::all_of(list.begin(), list.end(),
                               [](const Param& p) { return AnsweredByDigestAndMachine(p.kind); });
  const std::unique_ptr<ScannedFile> scanned =
      digest_suffices ? cache_.Known(file, *known_md5) : cache_.Open(file);
  if (!scanned) {
    if (trace_.debug()) trace_.Debug("advcheck: " + file + ": no such file");
    return false;
  }
  if (known_md5) scanned->UseKnownMd5(*known_md5);
  MachineVersions versions;
  {
    std::lock_guard lock(versions_mu_);
    versions = versions_;
  }
  ListCheck check(*scanned, versions, clock_, scanner_id);
  for (const Param& p : list) check.CollectArea(p);

  // "ignore" first: a list meant for other scanners is not looked at.
  // Then what needs no content, then the rest, each in list order.
  for (int pass = 0; pass < 3; ++pass) {
    for (const Param& p : list) {
      const bool in_pass = pass == 0   ? p.kind == Kind::kIgnore
                           : pass == 1 ? p.kind != Kind::kIgnore && NeedsNoContent(p.kind)
                                       : !NeedsNoContent(p.kind);
      if (!in_pass) continue;
      const Verdict verdict = check.Evaluate(p);
      if (!verdict.reason.empty()) trace(p, verdict.reason);
      if (!verdict.holds) return false;
    }
  }
  return !cache_.cancelled();
}

bool IsKnownParameter(std::string_view name) { return NameIndex().contains(name); }

rules::ParameterSupport SupportOfParameter(std::string_view name) {
  const auto& index = NameIndex();
  const auto found = index.find(name);
  return found == index.end() ? rules::ParameterSupport::kUnknown : SupportOfKind(found->second);
}

bool ParameterDependsOnTheFileAlone(std::string_view name) {
  const auto& index = NameIndex();
  const auto found = index.find(name);
  // An unknown name fails the list whatever the file.
  return found == index.end() || DependsOnTheFileAlone(found->second);
}

}  // namespace kx::advcheck
