/*
 * Turns Windows path texts into host paths and hands the file work to a native file system.
 * NativePath sorts a text by its first characters, and OnDrive resolves the rest of a drive path
 * against the names that are on the disk. An empty result means that the path names no file, so
 * Stat and the two listing calls test for it before they go on. StatFile, OpenSequential and
 * AppendToFile take a path that is already mapped. No mapping is cached: each call looks at the
 * disk again and follows its state at that moment.
 */
#include "platform/windows_file_system.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "digests/ascii.h"

namespace kx::platform {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// lstat does not follow links, so a link whose target is missing still counts as an existing name.
bool Exists(const std::string& native) {
  struct stat st {};
  return ::lstat(native.c_str(), &st) == 0;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The entry of `folder` whose name equals `name` without regard to ASCII
// case; the smallest in byte order when several do.
std::optional<std::string> FindNoCase(const std::string& folder, const std::string& name) {
  // An empty folder stands for the host's root here, because opendir fails on an empty path.
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.empty() ? "/" : folder.c_str()));
  if (!dir) return std::nullopt;
  const std::string wanted = digests::AsciiUpper(name);
  std::optional<std::string> best;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string candidate = entry->d_name;
    // readdir gives names in no fixed order, so keeping the smallest makes the choice repeatable:
    // of "a.txt" and "A.TXT" the latter wins, as 'A' (65) sorts before 'a' (97).
    if (digests::AsciiUpper(candidate) == wanted && (!best || candidate < *best)) best = candidate;
  }
  return best;
}

class WindowsFileSystem final : public FileSystem {
 public:
  explicit WindowsFileSystem(const MachineProfile& profile)
      : profile_(profile), native_(NewNativeFileSystem()) {}

  std::string NativePath(std::string_view path) const override {
    // Host calls stop at the first NUL, so such a text would reach a different file than the one
    // written.
    if (path.find('\0') != std::string_view::npos) return {};
    if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == ':') {
      return OnDrive(path[0], path.substr(2));
    }
    // This test must come before the one for a single backslash, which would take a share for a
    // path on the Windows drive. A text that starts with "/" is not caught here and stays a host
    // path.
    if (path.size() >= 2 && path[0] == '\\' && IsSeparator(path[1])) return {};
    if (!path.empty() && path[0] == '\\') {
      const std::string& windows = profile_.windows_folder();
      if (windows.size() < 2 || windows[1] != ':') return {};
      return OnDrive(windows[0], path);
    }
    return std::string(path);
  }

  std::optional<FileStat> Stat(std::string_view path) const override {
    const std::string native = NativePath(path);
    if (native.empty()) return std::nullopt;
    return native_->Stat(native);
  }

  std::vector<DirEntry> ListDirectory(std::string_view folder) const override {
    const std::string native = NativePath(folder);
    if (native.empty()) return {};
    return native_->ListDirectory(native);
  }
  int ListFolder(std::string_view folder, std::vector<DirEntry>& entries) const override {
    entries.clear();
    const std::string native = NativePath(folder);
    if (native.empty()) return ENOENT;
    return native_->ListFolder(native, entries);
  }

  // Contents are read and written by host path, which NativePath gave.
  int StatFile(const std::string& native_path, digests::FileInfo& info) const override {
    return native_->StatFile(native_path, info);
  }
  std::unique_ptr<digests::SequentialFile> OpenSequential(const std::string& native_path,
                                                          int& error) const override {
    return native_->OpenSequential(native_path, error);
  }
  int AppendToFile(const std::string& native_path, std::string_view bytes) const override {
    return native_->AppendToFile(native_path, bytes);
  }

 private:
  std::string OnDrive(char letter, std::string_view rest) const {
    const DriveMapping* drive = profile_.Drive(letter);
    if (drive == nullptr) return {};
    std::vector<std::string> parts;
    size_t start = 0;
    // The bound includes rest.size(), where substr still works and gives an empty part. Empty
    // parts are skipped, so leading, doubled and trailing separators vanish: "\a\\b\" gives "a"
    // and "b".
    while (start <= rest.size()) {
      size_t end = start;
      while (end < rest.size() && !IsSeparator(rest[end])) ++end;
      const std::string_view part = rest.substr(start, end - start);
      if (part == "..") {
        // ".." is resolved on the text before the disk is looked at, so the folder it cancels need
        // not exist.
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.emplace_back(part);
      }
      start = end + 1;
    }
    std::string native = drive->host_folder;
    bool parent_exists = true;
    for (const std::string& part : parts) {
      // The name as written is tried first, which saves reading the folder when the case is
      // already right.
      std::string exact = native + "/" + part;
      if (parent_exists && !Exists(exact)) {
        if (auto match = FindNoCase(native, part)) {
          exact = native + "/" + *match;
        } else {
          // Nothing below a missing folder can exist: keep the rest as given.
          parent_exists = false;
        }
      }
      native = std::move(exact);
    }
    // A drive mapped to the host's root with no parts left ends up empty, which callers would read
    // as no file.
    return native.empty() ? "/" : native;
  }

  const MachineProfile profile_;
  const std::unique_ptr<FileSystem> native_;
};

}  // namespace

std::unique_ptr<FileSystem> NewWindowsFileSystem(const MachineProfile& profile) {
  return std::make_unique<WindowsFileSystem>(profile);
}

}  // namespace kx::platform
