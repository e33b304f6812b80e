/*
 * Maps parameter names to kinds and sorts the kinds by what is needed to answer them. NameIndex
 * turns the table of names into a hash map for lookup; several names may lead to one kind, and
 * from there on only the kind counts. The three predicates are plain lists over Kind that share no
 * state with the table. A new kind therefore needs a row for each of its names and a decision in
 * each predicate, two of which answer false without notice when it is left out.
 */
#include "advcheck/parameter_kinds.h"

// Hand-aligned tables throughout: kept as laid out.
// clang-format off

namespace kx::advcheck {
namespace {

// One spelling and its kind. The operator at the end belongs to the name: "filesize>" is a row of
// its own beside "filesize" and leads to kSizeMin. A form without a row is unknown, as "pesec>"
// is, although "count[sections]>" exists.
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

}  // namespace

// Tells whether a verdict can be the same each time for an unchanged file. The switch has no
// default on purpose of coverage: compilers that check enum switches can then point out a kind
// that is not listed. "Alone" covers more than the bytes, since kinds such as kFileName and
// kTimestamp, which NeedsNoContent lists as needing no content, answer true. Two files with equal
// bytes may therefore still get different verdicts.
bool DependsOnTheFileAlone(Kind kind) {
  switch (kind) {
    case Kind::kAgeEq: case Kind::kAgeMin: case Kind::kAgeMax:  // the clock
    case Kind::kExistsFile: case Kind::kExistsFileNot:          // other files
    case Kind::kIni:                                            // another file
    // kSetEnv, kClearEnv and kDelEnv belong here although a well-formed one holds whatever the
    // file is. Reusing an earlier verdict would skip the change to environment_, and a later
    // kChkEnv or kIsEnv would see other variables.
    case Kind::kSetEnv: case Kind::kChkEnv: case Kind::kIsEnv:  // state checks change
    case Kind::kClearEnv: case Kind::kDelEnv:
      return false;
    case Kind::kFileName: case Kind::kFilePath: case Kind::kFullPath:
    case Kind::kSizeEq: case Kind::kSizeNe: case Kind::kSizeMin: case Kind::kSizeMax:
    case Kind::kTimestamp: case Kind::kAttribs:
    case Kind::kMd5: case Kind::kEndMd5: case Kind::kSizeMd5: case Kind::kCrc32:
    // The search kinds also read the area that these parameters collect. Their answer is tied to
    // the area parameters given with them and cannot be carried over to a search with other
    // limits.
    case Kind::kAreaBegin: case Kind::kAreaEnd: case Kind::kAreaSection:
    case Kind::kAreaSectionIndex: case Kind::kAreaResource:
    case Kind::kFindText: case Kind::kFindBinary: case Kind::kGrepText: case Kind::kEpHex:
    case Kind::kFileType:
    // These read the scanner id and the configured versions, not the file. An answer of true
    // therefore holds only as long as the scanner and those versions stay the same.
    case Kind::kIgnore: case Kind::kWinVer: case Kind::kIeVer:
    case Kind::kBuildEq: case Kind::kBuildNe: case Kind::kBuildMin: case Kind::kBuildMax:
    case Kind::kSkipped: case Kind::kMessage:
    case Kind::kPeChecksum: case Kind::kPeEntryPoint: case Kind::kPeTimestamp:
    case Kind::kPeLinkerVersion: case Kind::kPeImportDirSize: case Kind::kPeExportDirSize:
    case Kind::kExportsMd5: case Kind::kExportExists: case Kind::kExportCountEq:
    case Kind::kExportCountMin: case Kind::kExportCountMax:
    // EvaluateExecutable recognises section kinds by their place in the enum, so a new one must be
    // declared between kSectionsMd5 and kSectionCharacteristics as well as listed here.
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
  // Reached only by a value without a case above. False is the cautious answer: it claims no
  // independence from other state.
  return false;
}

// The map is built on the first call, once even when several threads arrive together, and the
// reference stays valid until the program's static objects are destroyed. Its keys are views of
// string literals, so no name is copied. Lookup is exact and the names are in lower case: "md5" is
// found, "MD5" is not, so a caller must fold the name first.
const std::unordered_map<std::string_view, Kind>& NameIndex() {
  static const std::unordered_map<std::string_view, Kind> index = [] {
    std::unordered_map<std::string_view, Kind> map;
    // emplace keeps the first entry, so if a name were listed twice the later row would have no
    // effect.
    for (const NameRow& row : kNames) map.emplace(row.name, row.kind);
    return map;
  }();
  return index;
}

// True for kinds that can be decided without reading the file's bytes, including every kind
// EvaluateFlow handles. False promises nothing: the search area kinds are judged by their value
// alone and still answer false.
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
    // A kind that is not listed is treated as needing content, which can cost a read but does not
    // leave a check without its data.
    default:
      return false;
  }
}

// True for kinds that can be decided from the file's MD5, the scanner id and the configured
// versions, with neither path nor size at hand. Each of them also answers true in
// DependsOnTheFileAlone.
bool AnsweredByDigestAndMachine(Kind kind) {
  switch (kind) {
    // kMd5 covers the whole file; kSizeMd5 and kEndMd5 digest a range, which the MD5 of the whole
    // cannot answer, so they stay out.
    case Kind::kMd5: case Kind::kIgnore: case Kind::kWinVer: case Kind::kIeVer:
    case Kind::kBuildEq: case Kind::kBuildNe: case Kind::kBuildMin: case Kind::kBuildMax:
      return true;
    // The variable kinds end here too, because they read or change environment_, which is neither
    // digest nor configuration.
    default:
      return false;
  }
}

}  // namespace kx::advcheck
// clang-format on
