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

// How long the service has served no connection before it hands the heap's
// free pages back to the system (platform::ReleaseFreeMemory): long enough
// that a client's run of requests is not interrupted by it, short enough
// that memory a load left free is returned soon after.
inline constexpr std::chrono::milliseconds kIdleBeforeMemoryRelease{1000};

// The status of a scan that reached its time limit (its reason:
// scan::kTimeLimitReason).
inline constexpr char kTimeoutStatus[] = "timeout";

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

}  // namespace kx::web

#endif  // KX_WEB_SCAN_CONSTANTS_H_
