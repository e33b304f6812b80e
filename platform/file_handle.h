// A movable owner of one file descriptor: closed on destruction.
//
//   FileHandle file(::open(path, O_RDONLY | O_CLOEXEC));
//   if (!file.valid()) ...
//   library.Check(file.ProcPath());   // "/proc/self/fd/N": the same object
#ifndef KX_PLATFORM_FILE_HANDLE_H_
#define KX_PLATFORM_FILE_HANDLE_H_

#include <unistd.h>

#include <string>
#include <utility>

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

}  // namespace kx::platform

#endif  // KX_PLATFORM_FILE_HANDLE_H_
