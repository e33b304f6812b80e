// Owns a file descriptor and closes it on destruction, and the one retry of
// a descriptor call a signal interrupted; for the readers and writers of
// files in this library and above it.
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
#include <utility>

namespace kx::digests {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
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
