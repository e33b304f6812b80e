// Fixed values of the platform layer, each with the reason it has the value
// it has.
#ifndef KX_PLATFORM_CONSTANTS_H_
#define KX_PLATFORM_CONSTANTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace kx::platform {

// Symbolic links followed from a file name to the file a write replaces;
// more is a loop. The kernel gives up after the same number.
inline constexpr int kMaxSymbolicLinkHops = 40;

// Sealing an anonymous file that the system still holds for a moment (a
// mapping being torn down, a page in use) is tried again this many times,
// the pause doubling from the first: about 0.25 s in all, well past the
// kernel's own wait for such pages, and a cost met only where it happens.
inline constexpr int kSealRetries = 8;
inline constexpr std::chrono::milliseconds kSealRetryPause{1};

// Deepest key of the registry file: a key line naming more parts below its
// root is refused, with the whole file. Windows allows the same 512 levels,
// so no real export holds a deeper key, and the bound keeps a hand-made file
// from building an arbitrarily deep tree.
inline constexpr size_t kMaxRegistryDepth = 512;

// Largest registry file read, and written: a larger file is refused whole,
// and a change that would make the file larger is kept in memory only (a
// file the next start would refuse is never written). The service's own file
// holds a few dozen keys; exports of whole hives of a real machine, which
// operators paste values from, run to tens of megabytes.
inline constexpr uint64_t kMaxRegistryFileBytes = uint64_t{64} << 20;

// Allocator arenas per CPU the process may use (BoundHeapArenas). Threads
// beyond that share arenas, which costs them little: the scans spend their
// time reading and digesting, not allocating. glibc's own bound is eight
// per CPU of the machine.
inline constexpr unsigned kHeapArenasPerCpu = 2;
// Blocks of at least this size are mapped on their own and returned when
// freed; an arena keeps at most this much free at its end. 1 MiB each:
// 16 concurrent batches of 50,000 paths then leave about 35 MiB resident
// against 85 MiB with glibc's raised thresholds, and a first scan of a tree
// takes no longer (RELIABILITY.md).
inline constexpr size_t kHeapMmapThresholdBytes = size_t{1} << 20;
inline constexpr size_t kHeapTrimThresholdBytes = size_t{1} << 20;

}  // namespace kx::platform

#endif  // KX_PLATFORM_CONSTANTS_H_
