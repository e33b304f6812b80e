#include "platform/anonymous_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "digests/unique_fd.h"
#include "platform/constants.h"
#include "platform/error.h"

namespace kx::platform {
namespace {

[[noreturn]] void Fail(const std::string& label, std::string_view what, int errnum) {
  throw FileError("anonymous file " + label + ": " + std::string(what) + ": " + ErrnoText(errnum));
}

}  // namespace

AnonymousFile::AnonymousFile(std::string_view label) : label_(label) {
  // Close-on-exec: a program the service starts must not inherit members'
  // bytes. Sealing allowed: an owner done writing may fix the bytes.
  fd_ = ::memfd_create(label_.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd_ < 0) Fail(label_, "cannot create", errno);
}

AnonymousFile::~AnonymousFile() {
  Unmap();
  if (fd_ >= 0) ::close(fd_);
}

AnonymousFile::AnonymousFile(AnonymousFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      size_(std::exchange(other.size_, 0)),
      fixed_(std::exchange(other.fixed_, false)),
      sealed_(std::exchange(other.sealed_, false)),
      map_(std::exchange(other.map_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      label_(std::move(other.label_)) {}

AnonymousFile& AnonymousFile::operator=(AnonymousFile&& other) noexcept {
  if (this != &other) {
    Unmap();
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
    fixed_ = std::exchange(other.fixed_, false);
    sealed_ = std::exchange(other.sealed_, false);
    map_ = std::exchange(other.map_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    label_ = std::move(other.label_);
  }
  return *this;
}

void AnonymousFile::Unmap() {
  if (map_ != nullptr) ::munmap(map_, mapped_);
  map_ = nullptr;
  mapped_ = 0;
}

void AnonymousFile::Write(std::string_view bytes) {
  if (fixed_ && !bytes.empty()) Fail(label_, "cannot write", EPERM);
  // pwrite at our own count: readers that opened Path() have offsets of
  // their own, and the descriptor's offset is left to whoever reads it.
  while (!bytes.empty()) {
    const ssize_t n =
        digests::PwriteRetrying(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0) Fail(label_, "cannot write", errno);
    size_ += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void AnonymousFile::Clear() {
  if (fixed_) Fail(label_, "cannot empty", EPERM);
  if (::ftruncate(fd_, 0) != 0) Fail(label_, "cannot empty", errno);
  size_ = 0;
}

void AnonymousFile::Seal() {
  constexpr int kSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;
  if (fixed_) return;
  // EBUSY is the system's own and passes: a mapping of the file still being
  // torn down, or a page it holds a moment longer (the kernel itself waits
  // for those a little before it answers).
  std::chrono::milliseconds pause = kSealRetryPause;
  for (int attempt = 0;; ++attempt) {
    if (::fcntl(fd_, F_ADD_SEALS, kSeals) == 0) {
      sealed_ = true;
      break;
    }
    const int error = errno;
    if (error != EBUSY) Fail(label_, "cannot seal", error);
    if (attempt == kSealRetries) break;  // fixed by this owner's word alone
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
  fixed_ = true;
}

std::string AnonymousFile::Path() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::string_view AnonymousFile::View() const {
  if (size_ == 0) return {};  // nothing to map (and a mapping of 0 bytes is refused)
  if (map_ == nullptr) {
    void* map =
        ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, 0);
    if (map == MAP_FAILED) Fail(label_, "cannot map", errno);
    map_ = map;
    mapped_ = static_cast<size_t>(size_);
  }
  return {static_cast<const char*>(map_), mapped_};
}

}  // namespace kx::platform
