// Fixed values of the scan service's protocol (single, streamed and batch
// scans), each with the reason it has the value it has. Those of the HTTP
// server under it are in web/constants.h.
#ifndef KX_WEB_SCAN_CONSTANTS_H_
#define KX_WEB_SCAN_CONSTANTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "web/constants.h"

namespace kx::web {

// The scan service's default port; [service] port overrides it.
inline constexpr int kScanServicePort = 21323;

// The scanner id this service passes to the check library with every check:
// rules can exclude scanners by id ("ignore"), and this one is scanner 2.
inline constexpr uint8_t kScannerId = 2;

// Streamed scans (POST /asscanstream): the bytes come as the request body.
//
// Most bytes of one streamed scan unless [service] stream_max_bytes says
// otherwise. The bytes are held in memory (an anonymous file) while they
// are scanned, one stream per connection, so this times max_connections is
// what streams can hold at worst. 100 MiB is the largest member an archive
// scan takes by default: a file the service would scan inside an archive
// it also scans sent alone.
inline constexpr int64_t kDefaultStreamMaxBytes = 100 * 1024 * 1024;
// The name a streamed scan answers with (its "filename=" line, its "/log"
// lines, the name its detection level is tested on) when the client gives
// none. Parentheses: no file name a client sends from a folder walk looks
// like it.
inline constexpr char kStreamPlaceholderName[] = "(stream)";

// File digests the scan service remembers unless [service] digest_cache
// says otherwise (0 turns the cache off): a client that scans a system's
// folders again finds them unchanged and reads nothing. 131,072 holds a
// tree of 100,000 files with room to spare (/usr/share of a desktop
// system has about 60,000). An entry takes about 152 bytes
// (digests/file_digest_cache.h), so the full cache about 20 MB.
inline constexpr size_t kDefaultDigestCacheEntries = 131072;

// How long the service has served no connection before it hands the heap's
// free pages back to the system (platform::ReleaseFreeMemory): long enough
// that a client's run of requests is not interrupted by it, short enough
// that memory a load left free is returned soon after.
inline constexpr std::chrono::milliseconds kIdleBeforeMemoryRelease{1000};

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

// Scans under a watch (web/scan_watch.h).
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
// Reply texts of a scan that reached its time limit.
inline constexpr char kTimeoutStatus[] = "timeout";
inline constexpr char kTimeLimitReason[] =
    "scan time limit of %s s reached ([service] scan_time_limit)";

// Batch scans (web/batch_scan.h).
//
// Longest path in a batch request, without its NUL. Linux refuses paths of
// PATH_MAX (4096) bytes and more anyway; this is the request line's own cap,
// so that a batch takes every path a single scan could be sent. A longer
// entry is skipped up to its NUL and answered as malformed.
inline constexpr size_t kMaxBatchPathBytes = kMaxLineLength;
// Entries of one batch held between the request and the reply (read, being
// scanned, or waiting for an earlier one to be sent). Enough to keep every
// thread busy while one slow file holds the order up; at most 256 paths of
// kMaxBatchPathBytes, 16 MiB, and in practice a few dozen kilobytes.
inline constexpr size_t kBatchWindow = 256;
// Most threads one batch may use (the request's "jobs"). Digests and checks
// need a core each, but a cold disk answers several reads at once better
// than one; more than this only adds threads.
inline constexpr size_t kMaxBatchWorkers = 16;
// Finished records a batch's sending thread waits for before it wakes to
// send them (fewer at the end of the batch). Each wake-up costs a thread
// switch and each send a system call, as much as a small file's scan; the
// window keeps the pool busy meanwhile.
inline constexpr size_t kBatchRecordsPerWake = 16;
// Bytes of finished records a batch gathers at most before it sends them.
inline constexpr size_t kBatchSendBytes = 64 * 1024;
// Most bytes of one batch request's paths. What a batch holds is bounded
// by kBatchWindow, not by its length; this bounds how long one request can
// keep the service busy: some ten million paths, a large machine's every
// file.
inline constexpr int64_t kMaxBatchBodyBytes = int64_t{1} << 30;
// Reply texts of a batch entry that is no path.
inline constexpr char kBatchMalformedStatus[] = "malformed";
inline constexpr char kBatchEmptyPath[] = "empty path (two NUL bytes in a row)";
inline constexpr char kBatchPathTooLong[] = "path longer than the limit of %zu bytes";
inline constexpr char kBatchCutShort[] =
    "the request ended inside a path (a path ends with a NUL byte)";
// A batch request refused whole, before a path is read: its status, and
// the text of its error record after the method or "jobs=<value>".
inline constexpr int kBatchWrongMethodStatus = 405;
inline constexpr char kBatchWrongMethod[] = "not allowed: send the paths as the body of a POST";
inline constexpr int kBatchBadJobsStatus = 400;
inline constexpr char kBatchJobsOutOfRange[] =
    "out of range: give 1 to %zu files to scan at once, or leave jobs out for the machine's "
    "cores";
// Reply texts of an entry whose scan failed: the single scan's status 500
// and "/log" line, as lines of the entry's record.
inline constexpr char kBatchErrorStatus[] = "error";

// Reasons of the unreadable reply for a descriptor passed over the local
// socket that the scan refuses: it must be a regular file the client opened
// for reading (an O_PATH or write-only descriptor proves no right to read).
inline constexpr char kPassedNotReadable[] = "descriptor not open for reading";
inline constexpr char kPassedNotRegular[] = "not a regular file";

}  // namespace kx::web

#endif  // KX_WEB_SCAN_CONSTANTS_H_
