// Owns a file descriptor and closes it on destruction (the one owner type
// of the tree; platform::FileHandle names it for the layers above), and the
// one retry of a descriptor call a signal interrupted; for the readers and
// writers of files in this library and above it.
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (fd.get() < 0) ...
//   const ssize_t got = ReadRetrying(fd.get(), buffer, sizeof buffer);
#ifndef KX_DIGESTS_UNIQUE_FD_H_
#define KX_DIGESTS_UNIQUE_FD_H_

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

namespace kx::digests {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Adopts `fd` (a negative one: owns nothing).
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  // "/proc/self/fd/N": a path that reaches this very object in this
  // process while the owner lives, whatever its name now is.
  std::string ProcPath() const { return "/proc/self/fd/" + std::to_string(fd_); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// read(2), pread(2), write(2) and pwrite(2), issued again for as long as a
// signal interrupts them before a byte moved (EINTR); every other answer,
// short counts and errors included, is the caller's to handle.
inline ssize_t ReadRetrying(int fd, void* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

inline ssize_t PreadRetrying(int fd, void* buffer, size_t size, off_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, size, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

inline ssize_t WriteRetrying(int fd, const void* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::write(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

inline ssize_t PwriteRetrying(int fd, const void* buffer, size_t size, off_t offset) {
  ssize_t n;
  do {
    n = ::pwrite(fd, buffer, size, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace kx::digests

#endif  // KX_DIGESTS_UNIQUE_FD_H_
