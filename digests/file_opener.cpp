#include "digests/file_opener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "digests/unique_fd.h"

namespace kx::digests {
namespace {

// Files up to this size fit in the kernel's own read-ahead window (128 KiB
// by default), so a read-ahead hint would cost a system call and gain
// nothing; most files of a system are that small.
constexpr uint64_t kReadAheadHintBytes = 256 * 1024;

int64_t Nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.mtime_ns = Nanoseconds(st.st_mtim);
  info.ctime_ns = Nanoseconds(st.st_ctim);
  info.mode = static_cast<uint32_t>(st.st_mode);
  return info;
}

class HostSequentialFile final : public SequentialFile {
 public:
  explicit HostSequentialFile(UniqueFd fd) : fd_(std::move(fd)) {}

  int Stat(FileInfo& info) const override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return errno;
    info = InfoOf(st);
    // Read-ahead for a large file read from start to end; only a hint,
    // given once, when the size is first known.
    if (!hinted_ && info.regular && info.size > kReadAheadHintBytes) {
      ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    hinted_ = true;
    return 0;
  }

  ssize_t Read(char* buffer, size_t size, int& error) override {
    const ssize_t got = ReadRetrying(fd_.get(), buffer, size);
    if (got < 0) error = errno;
    return got;
  }

 private:
  UniqueFd fd_;
  mutable bool hinted_ = false;
};

class HostFileOpener final : public FileOpener {
 public:
  int StatFile(const std::string& native_path, FileInfo& info) const override {
    struct stat st {};
    if (::stat(native_path.c_str(), &st) != 0) return errno;
    info = InfoOf(st);
    return 0;
  }

  std::unique_ptr<SequentialFile> OpenSequential(const std::string& native_path,
                                                 int& error) const override {
    // O_NONBLOCK: opening a named pipe must not wait for a writer; for a
    // regular file the flag changes nothing.
    UniqueFd fd(::open(native_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) {
      error = errno;
      return nullptr;
    }
    return std::make_unique<HostSequentialFile>(std::move(fd));
  }
};

}  // namespace

const FileOpener& HostFiles() {
  static const HostFileOpener files;  // no state: nothing to order at exit
  return files;
}

}  // namespace kx::digests
