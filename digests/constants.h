// Fixed texts of the digest library, each with its reason.
#ifndef KX_DIGESTS_CONSTANTS_H_
#define KX_DIGESTS_CONSTANTS_H_

namespace kx::digests {

// Why a file could not be read whole (FileMd5::unreadable), for texts other
// than the system's own error text. Short, because the scan service echoes
// them to its clients as they stand.
//
// A pipe, a device or a socket: reading one may wait forever, never end or
// have effects, and its bytes are not a file's content.
inline constexpr char kNotARegularFile[] = "not a regular file";
// The file grew or shrank between the look at its size and the end of the
// read: what was read is neither the old content nor the new one.
inline constexpr char kChangedSizeWhileRead[] = "the file changed size while it was read";
// The reader's owner asked it to stop (a service shutting down).
inline constexpr char kReadCancelled[] = "the read was cancelled";

}  // namespace kx::digests

#endif  // KX_DIGESTS_CONSTANTS_H_
