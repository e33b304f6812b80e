// Fixed values of on-access scanning, each with its reason.
#ifndef KX_ONACCESS_CONSTANTS_H_
#define KX_ONACCESS_CONSTANTS_H_

#include <chrono>
#include <cstddef>

namespace kx::onaccess {

// [onaccess] max_wait_ms: a first scan of a small file takes well under a
// millisecond and a large one some seconds; past this the opener goes on.
inline constexpr int64_t kDefaultMaxWaitMs = 5000;
// At least a few ticks of the watcher's timer; at most ten minutes (an
// opener that waits longer is a hung machine to its user).
inline constexpr int64_t kMinMaxWaitMs = 10;
inline constexpr int64_t kMaxMaxWaitMs = 600000;

// Threads deciding about accesses that wait: every CPU the service may
// use, at least two (a slow scan does not hold up every opener), at most
// this many.
inline constexpr size_t kMaxDeciders = 16;
// Files written and closed (and, in notify mode, opened) waiting for the
// background thread. Each holds a descriptor; past this many the newest are
// not scanned, and counted so.
inline constexpr size_t kMaxBackgroundQueue = 4096;
// Files the kernel lets through unasked (found clean, not written since):
// a mark of kernel memory each, some 100 bytes. Past this many they are all
// dropped and set again as files are decided: the digest cache's default
// size, whose notes they stand for.
inline constexpr size_t kMaxIgnoredFiles = 131072;
// How often the background thread has the decider look for changed rules
// when it has nothing else to do.
inline constexpr std::chrono::seconds kRefreshEvery{1};
// Longest the watcher sleeps when no wait is due: how late a stop is seen.
inline constexpr std::chrono::milliseconds kWatcherTick{100};

// What the status keeps: the wait times of the last answers (for the
// median and the 99th percentile), the newest detections, and the seconds
// of events counted for the rate.
inline constexpr size_t kWaitSamples = 4096;
inline constexpr size_t kLastDetections = 10;
inline constexpr size_t kRateSeconds = 10;

// The service's status page of on-access scanning (GET /onaccess), which
// `kxtool onaccess status` reads, and its whole text when on-access
// scanning is off.
inline constexpr char kStatusPage[] = "onaccess";
inline constexpr char kOffStatus[] = "mode=off\r\n";

}  // namespace kx::onaccess

#endif  // KX_ONACCESS_CONSTANTS_H_
