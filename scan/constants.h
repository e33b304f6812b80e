// Fixed values of the scan pipeline (what is read, kept and handed to the
// check library; how long a scan may run), each with the reason it has the
// value it has. Those of the protocol over it are in web/scan_constants.h.
#ifndef KX_SCAN_CONSTANTS_H_
#define KX_SCAN_CONSTANTS_H_

#include <cstddef>
#include <cstdint>

namespace kx::scan {

// The scanner id the scanner passes to the check library with every check:
// rules can exclude scanners by id ("ignore"), and this one is scanner 2.
inline constexpr uint8_t kScannerId = 2;

// File digests the scanner remembers unless [service] digest_cache says
// otherwise (0 turns the cache off): a client that scans a system's
// folders again finds them unchanged and reads nothing. 131,072 holds a
// tree of 100,000 files with room to spare (/usr/share of a desktop
// system has about 60,000). An entry takes about 152 bytes
// (digests/file_digest_cache.h), so the full cache about 20 MB.
inline constexpr size_t kDefaultDigestCacheEntries = 131072;

// Largest file whose bytes an asscan keeps from the read that digests it,
// for the check library and the archive walk to read from memory: the
// library's reads, the sniff of a file that is no archive and the walk of a
// small one then cost no system call. Most files of a system are smaller,
// and nearly every compressed file of its documentation (manual pages,
// changelogs). Held only while its scan runs: max_connections times this at
// worst (64 MiB at the default), usually the batch workers' few.
inline constexpr uint64_t kKeptBytes = 128 * 1024;
// Larger files up to this size that the check library is to search are
// kept too, each in a slab of this size of kKeptBudgetBytes mapped for them
// (two: the batch workers of a two-core machine): the library then
// searches them without reading them a second time (on /usr/share, 832
// files over 128 KiB hold half of its bytes). The slabs stay mapped once
// used, so the service's memory holds them too.
inline constexpr uint64_t kKeptLargeBytes = 16 << 20;
inline constexpr uint64_t kKeptBudgetBytes = 32 << 20;

// Scans under a watch (scan/scan_watch.h).
//
// Most seconds one file or stream scan runs unless [service]
// scan_time_limit says otherwise (0: no limit), as long as clamd gives a
// scan by default. A scan that reaches it is stopped and answered with
// status=timeout; a file that takes that long is read endlessly (a sparse
// file of an exabyte) or lies on a device that hangs.
inline constexpr int64_t kDefaultScanTimeLimitSeconds = 120;
// How often the watches are looked at while any scan runs: the most a scan
// runs past its limit or its client's going, and an idle service does not
// wake for them at all.
inline constexpr int kScanWatchPollMs = 100;
// The reason of a scan that reached its time limit ("%s": its seconds).
inline constexpr char kTimeLimitReason[] =
    "scan time limit of %s s reached ([service] scan_time_limit)";

// Reasons of the unreadable answer for a descriptor passed with a scan
// that the scanner refuses: it must be a regular file the client opened
// for reading (an O_PATH or write-only descriptor proves no right to read).
inline constexpr char kPassedNotReadable[] = "descriptor not open for reading";
inline constexpr char kPassedNotRegular[] = "not a regular file";

}  // namespace kx::scan

#endif  // KX_SCAN_CONSTANTS_H_
