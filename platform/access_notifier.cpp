#include "platform/access_notifier.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/error.h"

namespace kx::platform {
namespace {

// Folders one watch of a plain folder may mark one by one. Each mark is
// kernel memory of the service's; a larger tree is better watched as a
// mount point (a bind mount of the folder onto itself makes it one).
constexpr size_t kMaxFolderMarks = 65536;
// One read takes up to this many bytes of events (some 2,700 of them).
constexpr size_t kReadBytes = 64 * 1024;

// "\040" and the like, as the kernel writes blanks in mount points.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// How the mount table sees `path`: not a mount point, a mount point of a
// file system's root, or one of part of it (a bind mount).
enum class MountKind { kNone, kWholeFileSystem, kPart };

MountKind MountKindOf(const std::string& path) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  MountKind kind = MountKind::kNone;
  // The last line for a mount point is the mount on top.
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
    if (Unescape(mount_point) != path) continue;
    kind = root == "/" ? MountKind::kWholeFileSystem : MountKind::kPart;
  }
  return kind;
}

class Fanotify : public AccessNotifier {
 public:
  explicit Fanotify(const AccessNotifierOptions& options) : options_(options) {
    const unsigned int klass = options.ask ? FAN_CLASS_CONTENT : FAN_CLASS_NOTIF;
    fd_ = FileHandle(::fanotify_init(
        klass | FAN_CLOEXEC | FAN_NONBLOCK | FAN_UNLIMITED_QUEUE | FAN_UNLIMITED_MARKS,
        O_RDONLY | O_LARGEFILE | O_CLOEXEC));
    if (!fd_.valid()) {
      const int error = errno;
      throw FileError("cannot watch accesses to files (fanotify): " + ErrnoText(error) +
                          (error == EPERM ? " (on-access scanning needs CAP_SYS_ADMIN)" : ""),
                      error);
    }
    wake_ = FileHandle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) {
      throw FileError("cannot watch accesses to files: " + ErrnoText(errno), errno);
    }
    mask_ = options.ask ? FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM : FAN_OPEN;
    if (options.written) mask_ |= FAN_CLOSE_WRITE;
  }

  std::string Watch(const std::string& path) override {
    std::error_code ec;
    const std::string canonical = std::filesystem::canonical(path, ec).string();
    if (ec) throw FileError("cannot watch " + path + ": " + ec.message(), ec.value());
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      throw FileError("cannot watch " + path + ": not a folder", ENOTDIR);
    }
    switch (MountKindOf(canonical)) {
      case MountKind::kWholeFileSystem:
        Mark(canonical, FAN_MARK_FILESYSTEM, mask_);
        return canonical + " (file system)";
      case MountKind::kPart:
        Mark(canonical, FAN_MARK_MOUNT, mask_);
        return canonical + " (mount)";
      case MountKind::kNone:
        break;
    }
    // Folder by folder, staying on its file system.
    size_t marked = 0;
    Mark(canonical, 0, mask_ | FAN_EVENT_ON_CHILD);
    folders_.push_back(canonical);
    ++marked;
    std::filesystem::recursive_directory_iterator it(
        canonical, std::filesystem::directory_options::skip_permission_denied, ec);
    for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      struct stat sub {};
      if (::lstat(it->path().c_str(), &sub) != 0 || sub.st_dev != st.st_dev) {
        it.disable_recursion_pending();
        continue;
      }
      if (++marked > kMaxFolderMarks) {
        throw FileError("cannot watch " + path + ": more than " + std::to_string(kMaxFolderMarks) +
                            " folders below it; watch a mount point instead (mount --bind " + path +
                            " " + path + ")",
                        ENOSPC);
      }
      Mark(it->path().string(), 0, mask_ | FAN_EVENT_ON_CHILD);
      folders_.push_back(it->path().string());
    }
    if (ec) throw FileError("cannot watch " + path + ": " + ec.message(), ec.value());
    return canonical + " (folder, " + std::to_string(marked) + " folders)";
  }

  void Wait(std::vector<AccessEvent>& events, std::chrono::milliseconds timeout) override {
    pollfd polled[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    const int ready = ::poll(polled, 2, static_cast<int>(timeout.count()));
    if (ready <= 0) return;
    if (polled[1].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &count, sizeof count);
      return;
    }
    alignas(fanotify_event_metadata) char buffer[kReadBytes];
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got <= 0) return;
    ssize_t left = got;
    for (auto* m = reinterpret_cast<fanotify_event_metadata*>(buffer); FAN_EVENT_OK(m, left);
         m = FAN_EVENT_NEXT(m, left)) {
      if (m->vers != FANOTIFY_METADATA_VERSION || m->fd < 0) continue;  // an overflow notice
      AccessEvent event;
      event.file = FileHandle(m->fd);
      event.pid = m->pid;
      event.asks = (m->mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) != 0;
      event.exec = (m->mask & FAN_OPEN_EXEC_PERM) != 0;
      event.opened = (m->mask & FAN_OPEN) != 0;
      event.written = (m->mask & FAN_CLOSE_WRITE) != 0;
      events.push_back(std::move(event));
    }
  }

  bool Answer(const AccessEvent& event, bool allow) override {
    fanotify_response response{};
    response.fd = event.file.get();
    response.response = allow ? FAN_ALLOW : FAN_DENY;
    return ::write(fd_.get(), &response, sizeof response) == sizeof response;
  }

  bool IgnoreUntilWritten(const AccessEvent& event) override {
    // Without FAN_MARK_IGNORED_SURV_MODIFY: the file's next write or
    // truncation clears it.
    const uint64_t opens = mask_ & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_OPEN);
    return ::fanotify_mark(fd_.get(), FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, opens, event.file.get(),
                           nullptr) == 0;
  }

  void ForgetIgnored() override {
    // The ignores are marks of their files: flushing those drops the marks
    // of watched folders too, which are set again. Opens in those folders
    // meanwhile go unreported.
    ::fanotify_mark(fd_.get(), FAN_MARK_FLUSH, 0, AT_FDCWD, nullptr);
    for (const std::string& folder : folders_) {
      ::fanotify_mark(fd_.get(), FAN_MARK_ADD, mask_ | FAN_EVENT_ON_CHILD, AT_FDCWD,
                      folder.c_str());
    }
  }

  void Wake() override {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  void Mark(const std::string& path, unsigned int how, uint64_t mask) {
    if (::fanotify_mark(fd_.get(), FAN_MARK_ADD | how, mask, AT_FDCWD, path.c_str()) != 0) {
      const int error = errno;
      throw FileError("cannot watch " + path + ": " + ErrnoText(error), error);
    }
  }

  const AccessNotifierOptions options_;
  uint64_t mask_ = 0;
  // The folders watched folder by folder (marks of their own).
  std::vector<std::string> folders_;
  FileHandle fd_;
  FileHandle wake_;
};

}  // namespace

std::string PathOfEvent(const AccessEvent& event) {
  char buffer[PATH_MAX + 16];
  const ssize_t got = ::readlink(event.file.ProcPath().c_str(), buffer, sizeof buffer);
  if (got <= 0 || static_cast<size_t>(got) >= sizeof buffer) return "";
  return std::string(buffer, static_cast<size_t>(got));
}

std::optional<uint32_t> UserOfProcess(int32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    // Real, effective, saved and file-system user.
    std::istringstream fields(line.substr(4));
    uint32_t real = 0, effective = 0;
    if (fields >> real >> effective) return effective;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<uint32_t> UserIdOfName(const std::string& name) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

std::unique_ptr<AccessNotifier> OpenAccessNotifier(const AccessNotifierOptions& options) {
  return std::make_unique<Fanotify>(options);
}

}  // namespace kx::platform
