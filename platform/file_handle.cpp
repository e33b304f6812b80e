#include "platform/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/file_system.h"

namespace kx::platform {

FileHandle OpenForReading(const std::string& path) {
  return FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::optional<FileStat> StatOf(const FileHandle& file) {
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) return std::nullopt;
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
  return flags >= 0 && (flags & O_PATH) == 0 &&
         ((flags & O_ACCMODE) == O_RDONLY || (flags & O_ACCMODE) == O_RDWR);
}

bool SameObject(const FileHandle& a, const FileHandle& b) {
  const std::optional<FileStat> sa = StatOf(a);
  const std::optional<FileStat> sb = StatOf(b);
  return sa && sb && sa->device == sb->device && sa->inode == sb->inode;
}

}  // namespace kx::platform
