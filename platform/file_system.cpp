#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "digests/unique_fd.h"
#include "platform/constants.h"
#include "platform/error.h"

namespace kx::platform {
namespace {

int64_t ToNs(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::optional<FileStat> StatNative(const std::string& native) {
  if (native.empty()) return std::nullopt;
  struct stat st {};
  if (::stat(native.c_str(), &st) != 0) return std::nullopt;
  FileStat out;
  out.is_directory = S_ISDIR(st.st_mode);
  out.size = static_cast<uint64_t>(st.st_size);
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.mtime_ns = ToNs(st.st_mtim);
  out.ctime_ns = ToNs(st.st_ctim);
  out.mode = static_cast<uint32_t>(st.st_mode);
  return out;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

class NativeFileSystem final : public FileSystem {
 public:
  std::string NativePath(std::string_view path) const override { return std::string(path); }

  std::optional<FileStat> Stat(std::string_view path) const override {
    return StatNative(NativePath(path));
  }

  std::vector<DirEntry> ListDirectory(std::string_view folder) const override {
    std::vector<DirEntry> entries;
    ListFolder(folder, entries);
    return entries;
  }

  int ListFolder(std::string_view folder, std::vector<DirEntry>& entries) const override {
    entries.clear();
    std::string native = NativePath(folder);
    if (native.empty()) return ENOENT;
    std::unique_ptr<DIR, DirCloser> dir(::opendir(native.c_str()));
    if (!dir) return errno;
    if (native.back() != '/') native += '/';
    for (;;) {
      errno = 0;
      const dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        // A listing broken off is no listing: its end is not the folder's.
        if (const int error = errno; error != 0) {
          entries.clear();
          return error;
        }
        break;
      }
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry;
      entry.name = std::string(name);
      if (auto st = StatNative(native + entry.name)) {
        entry.is_directory = st->is_directory;
        entry.size = st->size;
      } else {
        entry.is_directory = ent->d_type == DT_DIR;
      }
      entries.push_back(std::move(entry));
    }
    return 0;
  }

  int StatFile(const std::string& native_path, digests::FileInfo& info) const override {
    return digests::HostFiles().StatFile(native_path, info);
  }

  std::unique_ptr<digests::SequentialFile> OpenSequential(const std::string& native_path,
                                                          int& error) const override {
    return digests::HostFiles().OpenSequential(native_path, error);
  }

  int AppendToFile(const std::string& native_path, std::string_view bytes) const override {
    return AppendToHostFile(native_path, bytes);
  }
};

}  // namespace

std::unique_ptr<FileSystem> NewNativeFileSystem() { return std::make_unique<NativeFileSystem>(); }

int AppendToHostFile(const std::string& native_path, std::string_view bytes) {
  // 0666 less the umask: what a log file created by a stream always got.
  digests::UniqueFd fd(
      ::open(native_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0666));
  if (fd.get() < 0) return errno;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = digests::WriteRetrying(fd.get(), bytes.data() + done, bytes.size() - done);
    if (put < 0) return errno;
    if (put == 0) break;
    done += static_cast<size_t>(put);
  }
  return 0;
}

std::optional<std::string> ReadWholeFile(const std::string& native_path) {
  return ReadWholeFile(native_path, UINT64_MAX);
}

std::optional<std::string> ReadWholeFile(const std::string& native_path, uint64_t max_bytes) {
  // O_NONBLOCK and the regular-file test: a named pipe or a device in place
  // of a data file must not block or never end the read.
  const int fd = ::open(native_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // A file that grows while it is read is caught by the same bound below.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    errno = EFBIG;
    return std::nullopt;
  }
  content.reserve(static_cast<size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = digests::ReadRetrying(fd, buffer, sizeof buffer);
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    if (content.size() + static_cast<size_t>(got) > max_bytes) {
      ::close(fd);
      errno = EFBIG;
      return std::nullopt;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return content;
}

namespace {

// WriteFileAtomic's temporary file: the target's name, this, the writer's
// process id, "-" and a random number.
constexpr char kTemporarySuffix[] = ".tmp";

// "dir/" of "dir/name", "" for a bare name.
std::string FolderOf(const std::string& path) { return path.substr(0, path.find_last_of('/') + 1); }

// The name a replacing write renames onto: the last part of `path` with
// its symbolic links followed, a chain too, a relative link read from the
// link's own folder. A link to a file that does not exist yet leads to
// where that file will be.
std::string FinalName(const std::string& path) {
  std::string current = path;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    if (hops == kMaxSymbolicLinkHops) {
      throw FileError("cannot write " + path + ": more than " +
                      std::to_string(kMaxSymbolicLinkHops) +
                      " symbolic links in a row (a loop?); give the file itself");
    }
    // st_size is the link's length, 0 for the kernel's own links in /proc.
    std::string held(std::max<size_t>(static_cast<size_t>(st.st_size), PATH_MAX) + 1, '\0');
    const ssize_t length = ::readlink(current.c_str(), held.data(), held.size());
    if (length < 0) {
      const int err = errno;
      throw FileError("cannot write " + path + ": " + ErrnoText(err), err);
    }
    held.resize(static_cast<size_t>(length));
    current = held.starts_with('/') ? held : FolderOf(current) + held;
  }
}

// Writes into a device or a named pipe as it is: such a file stands for
// something else (a terminal, another program), and renaming a regular
// file over it would break that.
void WriteInto(const std::string& native_path, std::string_view content) {
  const int fd = ::open(native_path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw FileError("cannot write " + native_path + ": " + ErrnoText(err), err);
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = digests::WriteRetrying(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw FileError("cannot write " + native_path + ": " + ErrnoText(err), err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    throw FileError("cannot write " + native_path + ": " + ErrnoText(err), err);
  }
}

}  // namespace

void WriteFileAtomic(const std::string& native_path, std::string_view content) {
  struct stat old {};
  const bool exists = ::stat(native_path.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) {
    throw FileError("cannot write " + native_path + ": it is a folder; give a file name");
  }
  if (exists && !S_ISREG(old.st_mode)) return WriteInto(native_path, content);

  // The temporary file goes beside the file the links lead to, so that the
  // rename replaces that file and leaves the links as they are.
  const std::string target = FinalName(native_path);
  std::random_device random;
  const std::string temp =
      target + kTemporarySuffix + std::to_string(::getpid()) + "-" + std::to_string(random());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    throw FileError("cannot write " + temp + ": " + ErrnoText(err), err);
  }
  auto fail = [&](const char* what) {
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw FileError(std::string("cannot ") + what + " " + native_path + ": " + ErrnoText(err), err);
  };
  if (exists) {
    // The replacement keeps the owner and the mode of the file it replaces
    // (a registry of mode 0600 must not become readable by all). Only root
    // may give a file away: anyone else keeps what they can, the group when
    // they belong to it, and the mode always. The owner goes first, as a
    // change of owner clears the set-id bits.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      if (::fchown(fd, old.st_uid, old.st_gid) != 0 &&
          ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
        // Neither: the file stays ours, with the old mode below.
      }
    }
    if (::fchmod(fd, old.st_mode & 07777) != 0) fail("set the mode of");
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = digests::WriteRetrying(fd, content.data() + done, content.size() - done);
    if (n < 0) fail("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("flush");
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw FileError("cannot write " + native_path + ": " + ErrnoText(err), err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw FileError("cannot replace " + target + ": " + ErrnoText(err), err);
  }
  // Make the rename itself durable.
  std::string folder = FolderOf(target);
  if (folder.empty()) folder = ".";
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

std::vector<std::string> RemoveStaleTemporaryFiles(const std::string& native_path) {
  std::vector<std::string> removed;
  std::string target;
  try {
    target = FinalName(native_path);
  } catch (const FileError&) {
    return removed;
  }
  const std::string folder = FolderOf(target);
  const std::string prefix = target.substr(folder.size()) + std::string(kTemporarySuffix);
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()),
                                                &::closedir);
  if (!dir) return removed;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    // <pid>-<number>, digits only.
    const std::string_view rest = name.substr(prefix.size());
    const size_t dash = rest.find('-');
    const auto digits = [](std::string_view text) {
      return !text.empty() && text.size() <= 20 &&
             std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) ||
        !digits(rest.substr(dash + 1))) {
      continue;
    }
    const std::string_view pid_text = rest.substr(0, dash);
    long long pid = 0;
    if (std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid).ec !=
            std::errc() ||
        pid <= 0 || pid > INT32_MAX) {
      continue;  // no process id: not a file of ours
    }
    // A writer that still runs may be about to rename its file; this
    // process's own are stale by the contract.
    if (pid != ::getpid() && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
      continue;
    }
    const std::string path = folder + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) {
      removed.push_back(path);
    }
  }
  return removed;
}

std::string ExecutableFolder() {
  char target[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return "./";
  const std::string_view exe(target, static_cast<size_t>(n));
  return std::string(exe.substr(0, exe.rfind('/') + 1));
}

std::string PathInFolder(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path.append(name);
}

}  // namespace kx::platform
