/*
 * Opens files and folders as owned descriptors and answers questions about the objects behind
 * them. The questions go to the descriptor and not to a path, so a rename or replacement after the
 * open does not change which object is described. Failures come back as an invalid handle, nullopt
 * or false.
 */
#include "platform/file_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "platform/file_system.h"

namespace kx::platform {

FileHandle OpenForReading(const std::string& path) {
  return FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::optional<FileStat> StatOf(const FileHandle& file) {
  return file.valid() ? StatOf(file.get()) : std::nullopt;
}

std::optional<FileStat> StatOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  FileStat out;
  out.is_directory = S_ISDIR(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  out.mode = st.st_mode;
  return out;
}

bool OpenedForReading(const FileHandle& file) {
  const int flags = ::fcntl(file.get(), F_GETFL);
  // The flags are tested for failure first, since -1 has every bit set. O_PATH needs its own test:
  // O_RDONLY is 0, so an O_PATH descriptor would otherwise pass as readable.
  return flags >= 0 && (flags & O_PATH) == 0 &&
         ((flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR);
}

FileHandle OpenFolder(const std::string& path) {
  return FileHandle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
}

FileHandle OpenFolderAt(const FileHandle& handle) {
  // Opening "." makes a new open description with read access, which a dup of an O_PATH handle
  // would not have.
  return FileHandle(::openat(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<std::vector<DirEntry>> ListFolderEntries(const FileHandle& folder) {
  // fdopendir takes its descriptor over: it gets a copy of its own.
  const int fd = folder.valid() ? ::dup(folder.get()) : -1;
  DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
  if (dir == nullptr) {
    // fdopendir takes the copy over only on success; after a failure it is still ours to close.
    if (fd >= 0) ::close(fd);
    return std::nullopt;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, ::closedir);
  std::vector<DirEntry> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looked up relative to the open folder, so its path may change meanwhile. An entry removed
    // since readdir is left out.
    if (::fstatat(folder.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) entries.push_back(DirEntry{name, true, 0});
    if (S_ISREG(st.st_mode))
      entries.push_back(DirEntry{name, false, static_cast<uint64_t>(st.st_size)});
  }
  return entries;
}

bool SameObject(const FileHandle& a, const FileHandle& b) {
  const std::optional<FileStat> sa = StatOf(a);
  const std::optional<FileStat> sb = StatOf(b);
  // Inode numbers are unique within one device only, so both must match. If either stat fails, the
  // answer is false.
  return sa && sb && sa->device == sb->device && sa->inode == sb->inode;
}

}  // namespace kx::platform
