// The read loop behind DigestFileMD5 and FileDigestCache::Digest, for this
// library only.
#ifndef KX_DIGESTS_DESCRIPTOR_MD5_H_
#define KX_DIGESTS_DESCRIPTOR_MD5_H_

#include <cstdint>
#include <optional>

#include "digests/digests.h"

namespace kx::digests {

// Only the low 32 bits of a file's size are digested, as the whitelists
// expect.
inline constexpr uint64_t kDigestedSizeMask = 0xFFFFFFFFull;

// Feeds `md5` with up to `wanted` bytes read from the open descriptor `fd`
// (fewer when the file ends first, having shrunk); the count read, or
// nullopt on a read error.
std::optional<uint64_t> DigestDescriptor(int fd, uint64_t wanted, Md5& md5);

}  // namespace kx::digests

#endif  // KX_DIGESTS_DESCRIPTOR_MD5_H_
