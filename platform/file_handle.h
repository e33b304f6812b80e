// A movable owner of one file descriptor: closed on destruction; and the
// few questions about an open descriptor that the layers above ask.
//
//   FileHandle file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file.valid()) ...
//   library.Check(file.ProcPath());   // "/proc/self/fd/N": the same object
#ifndef KX_PLATFORM_FILE_HANDLE_H_
#define KX_PLATFORM_FILE_HANDLE_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "digests/unique_fd.h"

namespace kx::platform {

// The tree's one descriptor owner (digests/unique_fd.h): movable, closed
// on destruction, valid(), get(), ProcPath(), Reset().
using FileHandle = digests::UniqueFd;

struct FileStat;
struct DirEntry;

// `path` opened for reading (close-on-exec); an invalid handle, with errno
// set, when it cannot be.
FileHandle OpenForReading(const std::string& path);
// What fstat tells of the open object; nullopt when it fails.
std::optional<FileStat> StatOf(const FileHandle& file);
// The same of a descriptor the caller owns.
std::optional<FileStat> StatOf(int fd);
// Whether `file` is a descriptor its opener could read through: neither
// O_PATH nor opened for writing alone.
bool OpenedForReading(const FileHandle& file);
// The folder `path` opened for listing (a link at its end not followed);
// an invalid handle, with errno set, when it is none or cannot be.
FileHandle OpenFolder(const std::string& path);
// The folder `handle` (an O_PATH handle, say) reaches, opened for listing.
FileHandle OpenFolderAt(const FileHandle& handle);
// The folders and regular files in the open folder `folder`, as the
// listing gives them ("." and "..", links and other kinds left out: a link
// is not followed); nullopt when the folder cannot be listed.
std::optional<std::vector<DirEntry>> ListFolderEntries(const FileHandle& folder);
// Whether both descriptors reach the same object (device and inode).
bool SameObject(const FileHandle& a, const FileHandle& b);

}  // namespace kx::platform

#endif  // KX_PLATFORM_FILE_HANDLE_H_
