// A movable owner of one file descriptor: closed on destruction; and the
// few questions about an open descriptor that the layers above ask.
//
//   FileHandle file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file.valid()) ...
//   library.Check(file.ProcPath());   // "/proc/self/fd/N": the same object
#ifndef KX_PLATFORM_FILE_HANDLE_H_
#define KX_PLATFORM_FILE_HANDLE_H_

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kx::platform {

class FileHandle {
 public:
  FileHandle() = default;
  // Adopts `fd` (a negative one: owns nothing).
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { Reset(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle& operator=(FileHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // "/proc/self/fd/N": a path that reaches this very object in this
  // process while the handle lives, whatever its name now is.
  std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(fd_); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct FileStat;
struct DirEntry;

// `path` opened for reading (close-on-exec); an invalid handle, with errno
// set, when it cannot be.
FileHandle OpenForReading(const std::string& path);
// What fstat tells of the open object; nullopt when it fails.
std::optional<FileStat> StatOf(const FileHandle& file);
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
