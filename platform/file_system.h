// Files and folders as the rest of the system sees them.
//
// Paths arrive in the form the system's rules and clients write them: Windows
// style ("C:\Windows\x.dll", "\" or "/" separating) or host-native absolute
// paths ("/srv/files/x"). A FileSystem maps them to host paths and answers
// the scanner's questions: metadata and folder listings by the system's
// paths; and, by the host path that NativePath gives, the bytes of files
// (digests::FileOpener) and appends to a file. The rule checker reads its
// rule files, whitelists and the files IsWhitelisted digests through it, and
// the listener writes its log through it. Other readers still open host
// paths themselves: settings, the registry file, the LASSH database, archive
// members, the service's digest cache (FileDigestCache takes a FileOpener,
// but the service hands it none yet) and the check library.
// Implementations: the native one below (host paths only), the Windows view
// of a machine profile, and the shared test fake
// (tests/support/fake_file_system.h), which can also fail on demand. Every
// implementation may be called from any thread.
#ifndef KX_PLATFORM_FILE_SYSTEM_H_
#define KX_PLATFORM_FILE_SYSTEM_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digests/file_opener.h"

namespace kx::platform {

struct FileStat {
  bool is_directory = false;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtime_ns = 0;  // modification time, nanoseconds since the epoch
  int64_t ctime_ns = 0;  // status change time, nanoseconds since the epoch
  uint32_t mode = 0;     // st_mode; 0 where a file system does not tell it
};

// The same look in the digest reader's terms.
inline digests::FileInfo ToFileInfo(const FileStat& st) {
  digests::FileInfo info;
  info.regular = (st.mode & S_IFMT) == S_IFREG;
  info.directory = st.is_directory;
  info.size = st.size;
  info.device = st.device;
  info.inode = st.inode;
  info.mtime_ns = st.mtime_ns;
  info.ctime_ns = st.ctime_ns;
  info.mode = st.mode;
  return info;
}

struct DirEntry {
  std::string name;  // bare name, no folder
  bool is_directory = false;
  uint64_t size = 0;
};

class FileSystem : public digests::FileOpener {
 public:
  ~FileSystem() override = default;

  // The host path that `path` stands for. A path that maps to nothing (an
  // unknown drive letter) gives the empty text, which names no file.
  virtual std::string NativePath(std::string_view path) const = 0;

  // Metadata of the file or folder, following links; nullopt when it does
  // not exist or cannot be reached.
  virtual std::optional<FileStat> Stat(std::string_view path) const = 0;

  // Entries of one folder in the order the host returns them, without "."
  // and "..". An unreadable or missing folder gives an empty list.
  virtual std::vector<DirEntry> ListDirectory(std::string_view folder) const = 0;
  // The same, telling a folder that cannot be listed from an empty one: 0
  // with the entries in `entries`, or the errno value of the failure
  // (ENOENT missing, ENOTDIR no folder, EACCES) with `entries` empty. One
  // that cannot tell (the default) lists as ListDirectory does and says 0.
  virtual int ListFolder(std::string_view folder, std::vector<DirEntry>& entries) const {
    entries = ListDirectory(folder);
    return 0;
  }

  // Appends `bytes` to the end of the host file `native_path`, creating the
  // file (0666 less the umask) when it is missing: 0, or the errno value of
  // the open or the write that failed (the bytes before it stay written).
  virtual int AppendToFile(const std::string& native_path, std::string_view bytes) const = 0;

  // True when `path` names an existing file that is not a folder.
  bool FileExists(std::string_view path) const {
    auto st = Stat(path);
    return st && !st->is_directory;
  }
  bool DirectoryExists(std::string_view path) const {
    auto st = Stat(path);
    return st && st->is_directory;
  }
};

// Host paths only: NativePath returns the path unchanged.
std::unique_ptr<FileSystem> NewNativeFileSystem();

// FileSystem::AppendToFile on the host, for the host implementations.
int AppendToHostFile(const std::string& native_path, std::string_view bytes);

// The whole content of a regular host file, or nullopt when it cannot be
// read or is no regular file (a pipe, a device).
std::optional<std::string> ReadWholeFile(const std::string& native_path);
// The same, for a file of at most `max_bytes`: a larger one is not read
// (nullopt with errno EFBIG).
std::optional<std::string> ReadWholeFile(const std::string& native_path, uint64_t max_bytes);

// Replaces `native_path` with `content` so that a reader sees the old file or
// the new one, never a part: a temporary file in the same folder, written,
// flushed to disk, then renamed over the target. Throws FileError.
//
// Symbolic links are written through: the file at the end of the chain is
// replaced (or created, for a link to a missing file) and the links stay.
// The replacement keeps the old file's mode, and its owner and group as far
// as the process may give them away (root fully; others keep the mode and
// go on); a new file gets 0644 less the umask. A device or a named pipe
// (/dev/stdout, a FIFO) is written into as it is, without a temporary file;
// a folder is refused.
void WriteFileAtomic(const std::string& native_path, std::string_view content);

// Removes the temporary files that WriteFileAtomic left for `native_path`
// when the process writing them ended before its rename (killed, or the
// machine went down): those beside the file its links lead to whose writer
// no longer runs. Returns their paths; never throws. REQUIRES: this process
// is not writing `native_path` meanwhile (its own files count as stale).
std::vector<std::string> RemoveStaleTemporaryFiles(const std::string& native_path);

// The folder of the running program, with a trailing "/"; "./" when the host
// cannot say. The service and the tool look there for the files installed
// beside them.
std::string ExecutableFolder();

// `name` inside `folder`: one "/" joins them unless the folder ends in one;
// an empty folder gives `name` alone (the working folder).
std::string PathInFolder(std::string_view folder, std::string_view name);

}  // namespace kx::platform

#endif  // KX_PLATFORM_FILE_SYSTEM_H_
