// Fixed values of the archive walker, each with the reason it has the value
// it has. The limits' defaults are overridden by the [archives] settings.
#ifndef KX_ARCHIVES_CONSTANTS_H_
#define KX_ARCHIVES_CONSTANTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kx::archives {

// Defaults of the limits, those of the best-known open-source scanner's
// daemon, so that an archive it reads whole is read whole here too.
// Archives inside archives opened, the outermost counting as 1.
inline constexpr int kDefaultMaxDepth = 17;
// Entries read in all, at every depth, per scanned file.
inline constexpr uint64_t kDefaultMaxFiles = 10000;
// Bytes of one member; a larger one is not scanned.
inline constexpr uint64_t kDefaultMaxFileSize = 100ull << 20;
// Bytes inflated in all per scanned file, kept or read past.
inline constexpr uint64_t kDefaultMaxScanSize = 400ull << 20;

// A member is cut off once it has inflated to more than this many times
// the archive bytes read meanwhile (plus one read block, see below). Real
// files rarely compress beyond 100:1 (repetitive logs, sparse tables), a
// bomb is made of data that compresses 1000:1 or more (deflate's most is
// 1032:1, bzip2 and xz reach far beyond): twice the first and a fifth of
// the second.
inline constexpr uint64_t kDefaultMaxRatio = 200;

// Ceilings of the settings. A member must stay below 4 GiB: the whitelists
// hold digests of a file's first (size mod 2^32) bytes, which is the whole
// member only below that.
inline constexpr uint64_t kMaxFileSizeCeiling = (1ull << 32) - 1;
inline constexpr uint64_t kMaxScanSizeCeiling = 1ull << 40;
inline constexpr int kMaxDepthCeiling = 100;
inline constexpr uint64_t kMaxFilesCeiling = 100'000'000;
inline constexpr uint64_t kMaxRatioCeiling = 1'000'000;
inline constexpr int kMaxWalksCeiling = 1024;

// Bytes read from an archive at a time. The decoder may hold up to one
// such block it has not used yet, so the compression ratio is taken
// against the bytes read plus one block: a member sharing a block with the
// one before it is not cut off for bytes it was given for free. With the
// default ratio this also makes the smallest member ever cut off 12.8 MiB.
inline constexpr size_t kReadBlockBytes = 64 * 1024;

// Largest bare gzip stream inflated in one call (libdeflate), both its own
// bytes and what they inflate to; a larger one goes through libarchive's
// stream decoder, which holds only a window. A walk holds at most this much
// twice over on top of its members' files, and only while it inflates: the
// compressed bytes are let go before the member is visited.
inline constexpr uint64_t kOneCallInflateBytes = 16ull << 20;

// A member the stream decoder inflates is held in memory up to this size
// (most members of a jar or a zip are far smaller); a larger one goes to an
// anonymous file as it is inflated, with what memory held so far.
inline constexpr uint64_t kHeldMemberBytes = 1ull << 20;

// Bytes from the start of a file the sniff looks at: tar's header block,
// which holds every other magic the sniff knows.
inline constexpr size_t kSniffHeadBytes = 512;
// Where an ISO 9660 image says "CD001": in its first volume descriptor,
// after 16 sectors of 2048 bytes left to the system area, and one type byte.
inline constexpr uint64_t kIso9660MagicOffset = 16 * 2048 + 1;
// The length of that mark.
inline constexpr size_t kIsoMagicBytes = 5;

// How long a scan waits for one of the walk slots (WalkSlots) before it
// gives up on opening the archive. A walk ends within the limits' time,
// seconds at most, so a wait this long means the machine is overrun.
inline constexpr std::chrono::seconds kWalkSlotWait{60};

// The reasons a not-scanned event gives, with the limit or libarchive's
// text after them.
inline constexpr char kReasonDepth[] = "depth limit ";              // + max_depth
inline constexpr char kReasonFiles[] = "member limit ";             // + max_files
inline constexpr char kReasonFileSize[] = "file size limit ";       // + max_file_size
inline constexpr char kReasonScanSize[] = "scan size limit ";       // + max_scan_size
inline constexpr char kReasonRatio[] = "compression ratio above ";  // + max_ratio
inline constexpr char kReasonEncrypted[] = "encrypted";
// A member in a compression method no reader here knows: + its number.
inline constexpr char kReasonMethod[] = "unsupported compression method ";
inline constexpr char kReasonDamaged[] = "damaged archive: ";  // + libarchive's error
// All walk slots stayed taken for kWalkSlotWait.
inline constexpr char kReasonBusy[] = "archive not opened: too many archive scans at once";
// libarchive gave no text with its error.
inline constexpr char kReasonUnreadable[] = "not readable as an archive";
// libarchive said a member's bytes failed its check, without a text.
inline constexpr char kReasonMismatch[] = "bytes fail the archive's check";

// A member name when the archive gives none: a compressed stream without a
// container (x.gz) whose own name ends in no compression suffix.
inline constexpr char kUnnamedMember[] = "data";

}  // namespace kx::archives

#endif  // KX_ARCHIVES_CONSTANTS_H_
