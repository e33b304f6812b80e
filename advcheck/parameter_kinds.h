// The parameter names the check library answers to and what kind of test
// each one is: the one table that both the checks (ListCheck) and
// AdvancedCheckParameterSupport dispatch on. Internal to the library.
#ifndef KX_ADVCHECK_PARAMETER_KINDS_H_
#define KX_ADVCHECK_PARAMETER_KINDS_H_

#include <string_view>
#include <unordered_map>

#include "rules/advanced_check_library.h"

// Hand-aligned tables throughout: kept as laid out.
// clang-format off

namespace kx::advcheck {

// Grouped by family, in the order the checks dispatch on: the ranges
// kFileName..kAttribs, kMd5..kCrc32, kAreaBegin..kFileType,
// kIgnore..kMessage and kPeChecksum..kAuthMissing are each one family
// (kEpHex, listed with the searches, reads an executable).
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

// Whether `kind` lies in [first, last] of the order above.
constexpr bool KindIn(Kind kind, Kind first, Kind last) { return kind >= first && kind <= last; }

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
bool DependsOnTheFileAlone(Kind kind);

// Every name of the table, as written (case-sensitive), with its kind.
const std::unordered_map<std::string_view, Kind>& NameIndex();

// Parameters answered from the path, the metadata and the machine, before
// any file content is read.
bool NeedsNoContent(Kind kind);

// Kinds answered from the caller's MD5 and the machine alone: a list of
// only these (the usual "md5=..." once the service has tested the sizes)
// needs no look at the file, which was most of such a check's cost.
bool AnsweredByDigestAndMachine(Kind kind);

}  // namespace kx::advcheck

// clang-format on

#endif  // KX_ADVCHECK_PARAMETER_KINDS_H_
