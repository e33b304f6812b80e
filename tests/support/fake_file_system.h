// The one file-system fake of the tests and benchmarks: files and folders
// held in memory, over the host's (or another FileSystem) for every path it
// does not hold, and failures on demand (leveldb's ErrorEnv), so that a test
// can make a read stop half way, an open be refused or a log write fail.
//
//   testing::FakeFileSystem fs;                      // memory only
//   fs.AddFile("C:\\KX\\Includes\\a.rdi", "File:...");
//   fs.AddFolder("C:\\KX\\Includes\\", {{"b.rdi", false, 1}, {"old", true, 0}});
//
//   testing::FakeFileSystem disk(platform::NewNativeFileSystem());
//   disk.FailReadAfter(dir.path() + "/PosOS.rds", 32);  // EIO after 32 bytes
//
// Paths are compared as text, as given: in memory, NativePath gives every
// path unchanged (over a base, the base maps the paths the fake does not
// hold). A file added shows in the listing of its folder (the text up to its
// last "/" or "\", that separator included), after the entries there.
// Faults name host paths and hold until ClearFaults; they apply to the
// base's files and to those in memory alike.
//
// Thread-safe: any thread may call any member, the file system's and the
// test's own, and the files it opens live on their own. Set the public
// members (hook, listing order, recording) before the fake is shared.
#ifndef KX_TESTS_SUPPORT_FAKE_FILE_SYSTEM_H_
#define KX_TESTS_SUPPORT_FAKE_FILE_SYSTEM_H_

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace kx::testing {

class FakeFileSystem final : public platform::FileSystem {
 public:
  // Only what the test adds.
  FakeFileSystem();
  // What the test adds, and `base` for every other path.
  explicit FakeFileSystem(std::unique_ptr<platform::FileSystem> base);
  ~FakeFileSystem() override;
  FakeFileSystem(const FakeFileSystem&) = delete;
  FakeFileSystem& operator=(const FakeFileSystem&) = delete;

  // --- What the fake holds.

  // A regular file with `content` (replacing one of that path), listed in
  // its folder.
  void AddFile(const std::string& path, std::string content);
  // A folder listed with `entries`, in that order (files added later follow
  // them). The entries need no files behind them.
  void AddFolder(const std::string& folder, std::vector<platform::DirEntry> entries);
  // Stat answers `size` for `path`, whatever holds it: a size too large to
  // write in a test.
  void PretendSize(const std::string& path, uint64_t size);
  // The content of a file in memory (what AddFile and AppendToFile left);
  // nullopt when the fake holds none of that path.
  std::optional<std::string> Content(const std::string& path) const;
  // The folders listed so far, in call order, while record_listings holds.
  std::vector<std::string> Listed() const;
  bool record_listings = true;

  // Listings come in descending name order instead of the base's or the
  // test's, so a test sees that the listing's order is followed, not the
  // names'.
  bool descending_listings = false;
  // Runs on every NativePath call (a file is mapped before it is read), on
  // the caller's thread, with no lock of the fake held.
  std::function<void(std::string_view path)> on_native_path;

  // --- Failures. Each replaces an earlier one of the same kind and path.

  // Opening `native_path` fails with `error`.
  void FailOpen(const std::string& native_path, int error = EACCES);
  // Each file opened at `native_path` gives its first `bytes` bytes, then
  // fails every read with `error`: a disk that breaks half way.
  void FailReadAfter(const std::string& native_path, uint64_t bytes, int error = EIO);
  // Appending to `native_path` fails with `error`, writing nothing.
  void FailAppend(const std::string& native_path, int error = ENOSPC);
  // Listing `folder` (as given to ListFolder) fails with `error`: a folder
  // that cannot be searched, whoever runs the test.
  void FailList(const std::string& folder, int error = EACCES);
  void ClearFaults();

  // --- platform::FileSystem.
  std::string NativePath(std::string_view path) const override;
  std::optional<platform::FileStat> Stat(std::string_view path) const override;
  std::vector<platform::DirEntry> ListDirectory(std::string_view folder) const override;
  int ListFolder(std::string_view folder, std::vector<platform::DirEntry>& entries) const override;
  int StatFile(const std::string& native_path, digests::FileInfo& info) const override;
  std::unique_ptr<digests::SequentialFile> OpenSequential(const std::string& native_path,
                                                          int& error) const override;
  int AppendToFile(const std::string& native_path, std::string_view bytes) const override;

 private:
  struct ReadFault {
    uint64_t after_bytes = 0;
    int error = EIO;
  };

  const std::unique_ptr<platform::FileSystem> base_;  // null: memory only
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  // Mutable: a log appends to the files of a const file system.
  mutable std::map<std::string, std::string, std::less<>> files_;
  std::map<std::string, std::vector<platform::DirEntry>, std::less<>> folders_;
  std::map<std::string, uint64_t, std::less<>> sizes_;
  std::map<std::string, int> open_faults_;
  std::map<std::string, ReadFault> read_faults_;
  std::map<std::string, int> append_faults_;
  std::map<std::string, int, std::less<>> list_faults_;
  mutable std::vector<std::string> listed_;
};

}  // namespace kx::testing

#endif  // KX_TESTS_SUPPORT_FAKE_FILE_SYSTEM_H_
