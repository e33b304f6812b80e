#include "platform/folder_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kx::platform {
namespace {

// What the watch asks to be told: anything that can change the folder's
// listing (names, sizes) or take the folder away.
constexpr uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose every change goes through this host's kernel, so that
// its notices miss none. Network and user-space file systems are left out:
// their other clients change files unheard.
bool LocalFileSystem(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 share it
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<FolderWatch> FolderWatch::ForHostFolder(std::string native_folder) {
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(native_folder)));
}

FolderWatch::FolderWatch(std::string native_folder) : folder_(std::move(native_folder)) {
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::lock_guard lock(mu_);
  Rewatch();
}

FolderWatch::~FolderWatch() {
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
}

void FolderWatch::Rewatch() {
  if (watch_ >= 0) {
    ::inotify_rm_watch(inotify_fd_, watch_);
    watch_ = -1;
  }
  if (inotify_fd_ < 0) return;
  struct stat st {};
  if (::stat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const int wd = ::inotify_add_watch(inotify_fd_, folder_.c_str(), kWatchedEvents);
  if (wd < 0) return;
  // The folder as watched: a look compares the path's folder with it. Taken
  // after the watch is set, so that a swap in between is seen by the next
  // look rather than missed.
  struct stat watched {};
  if (::stat(folder_.c_str(), &watched) != 0 || watched.st_dev != st.st_dev ||
      watched.st_ino != st.st_ino) {
    ::inotify_rm_watch(inotify_fd_, wd);
    return;
  }
  // Only a folder whose changes all pass through this kernel. The check
  // needs a descriptor of the folder: its path could lead elsewhere by now,
  // which the identity test of the next look then catches.
  const int dir_fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool local = dir_fd >= 0 && LocalFileSystem(dir_fd);
  if (dir_fd >= 0) ::close(dir_fd);
  if (!local) {
    ::inotify_rm_watch(inotify_fd_, wd);
    return;
  }
  watch_ = wd;
  device_ = watched.st_dev;
  inode_ = watched.st_ino;
}

bool FolderWatch::Drain() {
  // Large enough for a burst; an overflow notice counts as a change too.
  alignas(struct inotify_event) char buffer[4096];
  bool any = false;
  for (;;) {
    const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
    if (n > 0) {
      any = true;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        // The folder moved, went, or its watch ended: watch afresh.
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          if (event->wd == watch_) watch_ = -1;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;  // EAGAIN: nothing more pending
  }
}

FolderWatch::Token FolderWatch::Look() {
  std::lock_guard lock(mu_);
  if (inotify_fd_ < 0) return Token{true, generation_};
  if (Drain()) ++generation_;
  // The path may lead to another folder now (a link swapped, a mount).
  struct stat st {};
  const bool same = watch_ >= 0 && ::stat(folder_.c_str(), &st) == 0 &&
                    static_cast<uint64_t>(st.st_dev) == device_ &&
                    static_cast<uint64_t>(st.st_ino) == inode_;
  if (!same) {
    Rewatch();
    ++generation_;
    // Unwatched, every look is a change; a listing can never catch up.
    if (watch_ < 0) return Token{true, generation_};
  }
  return Token{generation_ != listed_, generation_};
}

void FolderWatch::Listed(const Token& token) {
  std::lock_guard lock(mu_);
  listed_ = std::max(listed_, token.generation);
}

bool FolderWatch::watching() const {
  std::lock_guard lock(mu_);
  return watch_ >= 0;
}

}  // namespace kx::platform
