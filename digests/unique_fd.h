// Owns a file descriptor and closes it on destruction; for the readers of
// files in this library and above it.
//
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
//   if (fd.get() < 0) ...
#ifndef KX_DIGESTS_UNIQUE_FD_H_
#define KX_DIGESTS_UNIQUE_FD_H_

#include <unistd.h>

namespace kx::digests {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace kx::digests

#endif  // KX_DIGESTS_UNIQUE_FD_H_
