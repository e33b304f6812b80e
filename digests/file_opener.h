// Reading files through an interface, so that the readers of file contents
// (the digest functions here, the whitelist and rule loaders above) can be
// handed a fake that fails on demand.
//
// This library sits at the bottom of the dependency arrow, below platform/,
// so the interface lives here: platform::FileSystem extends FileOpener (its
// host implementations answer with HostFiles()), and the shared test fake
// implements it too. Paths are host paths, as FileSystem::NativePath gives
// them.
//
//   int error = 0;
//   std::unique_ptr<SequentialFile> file = files.OpenSequential(path, error);
//   if (!file) ...  // error: the errno value of the failed open
//   FileInfo info;
//   if (const int why = file->Stat(info); why != 0) ...
//   while (...) { const ssize_t got = file->Read(buffer, sizeof buffer, error); ... }
//
// Errors are errno values (0: none), so a caller words them as it always
// has (the system's error text) and a fake injects them as the host would
// report them. Nothing here throws but std::bad_alloc.
#ifndef KX_DIGESTS_FILE_OPENER_H_
#define KX_DIGESTS_FILE_OPENER_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kx::digests {

// What the host says of a file: its kind, its size and its version (device,
// inode and both times, in nanoseconds since the epoch).
struct FileInfo {
  bool regular = false;    // a regular file: not a folder, pipe, device or socket
  bool directory = false;  // a folder
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  uint32_t mode = 0;  // st_mode; 0 where an opener does not tell it
};

// One file opened for reading, read from its start to its end (leveldb's
// SequentialFile). The object owns the open file and closes it when it
// dies. One thread at a time.
class SequentialFile {
 public:
  SequentialFile() = default;
  virtual ~SequentialFile() = default;
  SequentialFile(const SequentialFile&) = delete;
  SequentialFile& operator=(const SequentialFile&) = delete;

  // The open file's metadata now (what fstat says): 0, or the errno value.
  virtual int Stat(FileInfo& info) const = 0;

  // Reads up to `size` bytes from the current position into `buffer` and
  // moves past them: the count read, which may be short and is 0 only at
  // the end of the file; or -1 with the errno value in `error`. A read a
  // signal interrupted is issued again. One call per piece: callers read in
  // pieces of kilobytes, never byte by byte.
  virtual ssize_t Read(char* buffer, size_t size, int& error) = 0;
};

// Opens files by host path. Every implementation may be called from any
// thread; each file it opens belongs to its caller.
class FileOpener {
 public:
  FileOpener() = default;
  virtual ~FileOpener() = default;
  FileOpener(const FileOpener&) = delete;
  FileOpener& operator=(const FileOpener&) = delete;

  // Metadata of the file or folder at `native_path`, following links: 0, or
  // the errno value (ENOENT for a missing one).
  virtual int StatFile(const std::string& native_path, FileInfo& info) const = 0;

  // Opens `native_path` for reading from its start, without waiting (a
  // named pipe with no writer opens at once) and without making a terminal
  // the controlling one. A folder, a pipe or a device may open: callers that
  // read only regular files ask the file's Stat. Null with the errno value
  // in `error` when it cannot be opened.
  virtual std::unique_ptr<SequentialFile> OpenSequential(const std::string& native_path,
                                                         int& error) const = 0;
};

// The host's own files (open(2), fstat(2), read(2)); files opened are
// announced to the kernel as read sequentially. Lives for the whole process.
const FileOpener& HostFiles();

}  // namespace kx::digests

#endif  // KX_DIGESTS_FILE_OPENER_H_
