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

}  // namespace kx::platform

#endif  // KX_PLATFORM_CONSTANTS_H_
