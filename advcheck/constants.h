// Bounds and fixed texts of the check library, each with the reason for its
// value and what hitting it does.
#ifndef KX_ADVCHECK_CONSTANTS_H_
#define KX_ADVCHECK_CONSTANTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kx::advcheck {

// Files whose facts (digests, content, file type) the process keeps. A scan
// tries every rule on one file before the next, so a handful would do; 64
// also covers a client that alternates between a few files. The least
// recently used entry goes first.
inline constexpr size_t kFileFactsEntries = 64;

// How old a file's modification and change times must be before its facts
// are kept across checks. File times come from a clock that ticks every few
// milliseconds, and some file systems keep whole seconds, so a same-size
// rewrite within a tick keeps them; two seconds covers the coarsest common
// times (FAT's), as the service's digest cache does. A more recent file is
// read for each check instead.
inline constexpr std::chrono::nanoseconds kFileSettleTime = std::chrono::seconds(2);

// Largest file read whole into memory. Beyond it, md5 and crc32 come from
// one streaming pass, endmd5 and sizemd5 read only their range and filetype
// its head, but the searches, ephex and every executable parameter fail as
// "not found" (with a trace line): installers of several hundred megabytes
// are not what these rules describe, and holding them in memory is not
// worth it.
inline constexpr uint64_t kMaxContentBytes = uint64_t{256} << 20;

// File content kept across checks, over all cached files together. When a
// newly read file pushes the sum over it, the content of the least recently
// used files is dropped (their digests stay). Equal to kMaxContentBytes so
// that the file being scanned is always kept whole, whatever its size.
inline constexpr uint64_t kContentBudgetBytes = kMaxContentBytes;

// Piece size of streaming reads (digests of files over kMaxContentBytes,
// ranges of such files).
inline constexpr size_t kReadChunkBytes = size_t{1} << 20;

// Files at least this large are searched for text and bytes piece by piece
// (ScannedFile::Contains) unless their content is held already: reading a
// file whole into fresh memory cost more than the search itself (a 117 MB
// library: 0.36 s of system time, most of it the kernel handing out and
// clearing pages, against 0.02 s for the search), while pieces reuse one
// buffer. Smaller files are read whole and kept, since the next rule of the
// same scan often wants them again.
inline constexpr uint64_t kStreamSearchBytes = uint64_t{4} << 20;

// Bytes from the start of a file handed to libmagic. Its own default read
// limit is 1 MiB as well; more gives no better answer.
inline constexpr size_t kFileTypeHeadBytes = size_t{1} << 20;

// Executable parsing limits. Every read is bounds-checked anyway; these keep
// a hostile file from costing much time or memory.
//   sections: the Windows loader refuses more than 96.
inline constexpr size_t kMaxPeSections = 96;
//   exported names and export address entries: large system libraries have
//   a few thousand; beyond the bound the export table counts as absent.
inline constexpr uint32_t kMaxPeExports = 65536;
//   length of one exported name or resource name.
inline constexpr size_t kMaxPeNameLength = 4096;
//   resources over the whole tree (type, name and language levels).
inline constexpr size_t kMaxPeResources = 16384;

// Names of the process-wide trace switch: when set to a non-empty value
// other than "0", every parameter that fails or is skipped writes one line to
// standard error.
inline constexpr std::string_view kTraceEnvironmentVariable = "KX_ADVCHECK_TRACE";

// Distinct texts that the always-on "once" lines remember (unknown parameter
// names, failures at the library boundary). Beyond it they are no longer
// written at all, so that a hostile rule set cannot grow the set without end.
inline constexpr size_t kMaxOnceLines = 1024;

// Settings of the check library: section [machine] of the service's settings
// file, read by AdvancedCheckConfigure.
inline constexpr std::string_view kMachineSection = "machine";
inline constexpr std::string_view kWinverKey = "winver";
inline constexpr std::string_view kIeverKey = "iever";
inline constexpr std::string_view kBuildKey = "build";
// Without settings the library answers as a Windows 7 machine with Internet
// Explorer 8, the machine the rule set was mostly written for. The build
// has no default: lines limited to scanner builds do not apply.
inline constexpr std::string_view kDefaultWinver = "6.1";
inline constexpr std::string_view kDefaultIever = "8.0";

// The scanner id that the short entry point AdvancedCheck stands for.
inline constexpr uint8_t kDefaultScannerId = 0;

}  // namespace kx::advcheck

#endif  // KX_ADVCHECK_CONSTANTS_H_
