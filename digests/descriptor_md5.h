// The read loop behind DigestFile and FileDigestCache::Digest, for this
// library only.
#ifndef KX_DIGESTS_DESCRIPTOR_MD5_H_
#define KX_DIGESTS_DESCRIPTOR_MD5_H_

#include <atomic>
#include <cstdint>

#include "digests/digests.h"
#include "digests/file_opener.h"

namespace kx::digests {

// One read of a file: its digest, and what the caller needs to remember the
// digest per file version.
struct FileRead {
  FileMd5 digest;
  // The regular file was opened and its metadata read: `before` is its
  // metadata when opened, `after` when the read ended (equal versions: it
  // held still).
  bool opened_regular = false;
  FileInfo before;
  FileInfo after;
  // When the read began (CLOCK_REALTIME, nanoseconds).
  int64_t read_start_ns = 0;
};

// Opens the file through `files` without blocking (a FIFO, a device),
// digests its whole content in pieces and checks that it kept its size.
// With `cancel`, stops at the next piece once *cancel is true. With `kept`,
// the bytes digested are kept there as FileDigestCache::Digest says. Never
// throws but std::bad_alloc.
FileRead ReadAndDigest(const FileOpener& files, const std::string& native_path,
                       const std::atomic<bool>* cancel, KeptBytes* kept = nullptr);

// The version `info` describes.
FileVersion VersionOf(const FileInfo& info);

}  // namespace kx::digests

#endif  // KX_DIGESTS_DESCRIPTOR_MD5_H_
