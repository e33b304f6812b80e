// Fixed values of kxtool, each with the reason it has the value it has.
#ifndef KX_TOOLS_CONSTANTS_H_
#define KX_TOOLS_CONSTANTS_H_

#include <cstddef>

namespace kx::tools {

// kxtool scan sends a tree as batches of at most this many paths and bytes
// (the bytes of the paths and their NULs): a batch's request carries its
// length, so the walk cannot be one request, and a batch is what either side
// holds at most. Big enough that the request of each batch costs nothing
// beside its files (one connection per thousands of files); the bytes stay
// below the service's 1 MiB request body.
inline constexpr size_t kBatchPaths = 4096;
inline constexpr size_t kBatchBytes = 768 * 1024;

// Batches the walk may run ahead of the service: while one is answered the
// next is ready, so the service never waits for the walk.
inline constexpr size_t kBatchesAhead = 2;

}  // namespace kx::tools

#endif  // KX_TOOLS_CONSTANTS_H_
