/*
 * Serves a file system from maps of files and folders in memory, and passes a path they do not
 * hold to an optional base. Query methods look in memory under the one mutex, release it, and then
 * call the base, so a slow base does not hold up other threads. Injected faults sit in maps of
 * their own; opening, appending and listing consult them before anything else. An opened file
 * takes its content or its read fault with it, so it needs neither the lock nor the fake
 * afterwards.
 */
#include "tests/support/fake_file_system.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kx::testing {
namespace {

// A file in memory, read from a copy taken when it was opened (a later
// AddFile or append does not reach a reader, as a replaced host file would
// not).
class MemoryFile final : public digests::SequentialFile {
 public:
  MemoryFile(std::string content, uint64_t inode) : content_(std::move(content)), inode_(inode) {}

  int Stat(digests::FileInfo& info) const override {
    info = digests::FileInfo{};
    info.regular = true;
    info.size = content_.size();
    info.inode = inode_;
    return 0;
  }

  ssize_t Read(char* buffer, size_t size, int& /*error*/) override {
    // at_ never passes the content's size, so the subtraction cannot wrap. At the end n is 0, and
    // the read returns 0 as end of file.
    const size_t n = std::min(size, content_.size() - at_);
    std::memcpy(buffer, content_.data() + at_, n);
    at_ += n;
    return static_cast<ssize_t>(n);
  }

 private:
  const std::string content_;
  const uint64_t inode_;
  size_t at_ = 0;
};

// Passes the first `after_bytes` bytes of the file through, then fails.
class BreakingFile final : public digests::SequentialFile {
 public:
  BreakingFile(std::unique_ptr<digests::SequentialFile> file, uint64_t after_bytes, int error)
      : file_(std::move(file)), left_(after_bytes), error_(error) {}

  // The size reported is that of the whole file, so a caller sees the break as a read error and
  // not as a shorter file.
  int Stat(digests::FileInfo& info) const override { return file_->Stat(info); }

  ssize_t Read(char* buffer, size_t size, int& error) override {
    // The budget is checked before the wrapped file is asked, so a file exactly `after_bytes` long
    // fails where its end would be reported. A shorter file ends normally, since left_ never
    // reaches 0.
    if (left_ == 0 && size > 0) {
      error = error_;
      return -1;
    }
    // The request is cut to the budget: with 32 bytes left, a read of 100 asks for 32 and returns
    // at most that, and once those are used up the next read fails.
    const ssize_t got = file_->Read(buffer, std::min<uint64_t>(size, left_), error);
    // An end of file (0) or an error of the wrapped file (negative) uses up nothing; converted to
    // unsigned, a negative count would corrupt the budget.
    if (got > 0) left_ -= static_cast<uint64_t>(got);
    return got;
  }

 private:
  std::unique_ptr<digests::SequentialFile> file_;
  uint64_t left_;
  const int error_;
};

// The separator stays in the result, so "C:\KX\a.rdi" gives "C:\KX\", the form folders_ uses as
// its key. A path without a separator gives the empty string.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A stable, distinct inode for each path held in memory.
uint64_t InodeOf(std::string_view path) { return std::hash<std::string_view>()(path) | 1; }

}  // namespace

FakeFileSystem::FakeFileSystem() = default;
FakeFileSystem::FakeFileSystem(std::unique_ptr<platform::FileSystem> base)
    : base_(std::move(base)) {}
FakeFileSystem::~FakeFileSystem() = default;

void FakeFileSystem::AddFile(const std::string& path, std::string content) {
  std::lock_guard lock(mutex_);
  // Asked before the assignment below, which creates the entry and would make every path look
  // known.
  const bool is_new = files_.count(path) == 0;
  files_[path] = std::move(content);
  if (!is_new) return;
  const std::string folder = FolderOf(path);
  // The name is what follows the folder's text, "a.rdi" for "C:\KX\a.rdi". The size is read back
  // from the map because `content` has been moved from. A folder not known yet is created here.
  folders_[folder].push_back(
      platform::DirEntry{path.substr(folder.size()), false, files_[path].size()});
}

void FakeFileSystem::AddFolder(const std::string& folder, std::vector<platform::DirEntry> entries) {
  std::lock_guard lock(mutex_);
  // Replaces the whole listing, including entries that earlier AddFile calls put there.
  folders_[folder] = std::move(entries);
}

void FakeFileSystem::PretendSize(const std::string& path, uint64_t size) {
  std::lock_guard lock(mutex_);
  // Stored apart from the files, so the path may be added before or after this call, or belong to
  // the base.
  sizes_[path] = size;
}

std::optional<std::string> FakeFileSystem::Content(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(path);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> FakeFileSystem::Listed() const {
  std::lock_guard lock(mutex_);
  return listed_;
}

void FakeFileSystem::FailOpen(const std::string& native_path, int error) {
  std::lock_guard lock(mutex_);
  open_faults_[native_path] = error;
}

void FakeFileSystem::FailReadAfter(const std::string& native_path, uint64_t bytes, int error) {
  std::lock_guard lock(mutex_);
  read_faults_[native_path] = ReadFault{bytes, error};
}

void FakeFileSystem::FailAppend(const std::string& native_path, int error) {
  std::lock_guard lock(mutex_);
  append_faults_[native_path] = error;
}

void FakeFileSystem::FailList(const std::string& folder, int error) {
  std::lock_guard lock(mutex_);
  list_faults_[folder] = error;
}

void FakeFileSystem::ClearFaults() {
  // Files, folders and pretended sizes stay. A file opened earlier keeps its read fault, which was
  // copied into it.
  std::lock_guard lock(mutex_);
  open_faults_.clear();
  read_faults_.clear();
  append_faults_.clear();
  list_faults_.clear();
}

std::string FakeFileSystem::NativePath(std::string_view path) const {
  // Runs before the lock is taken because the mutex is not recursive: a hook may call AddFile or
  // FailOpen without deadlock, and what it adds is seen by the lookup below.
  if (on_native_path) on_native_path(path);
  {
    std::lock_guard lock(mutex_);
    if (base_ == nullptr || files_.count(path) != 0 || folders_.count(path) != 0) {
      return std::string(path);
    }
  }
  return base_->NativePath(path);
}

std::optional<platform::FileStat> FakeFileSystem::Stat(std::string_view path) const {
  std::optional<platform::FileStat> stat;
  {
    std::lock_guard lock(mutex_);
    if (const auto file = files_.find(path); file != files_.end()) {
      stat = platform::FileStat{};
      stat->size = file->second.size();
      // InodeOf hashes the path text and sets the lowest bit, so the number is never 0 and stays
      // the same when the content is replaced.
      stat->inode = InodeOf(path);
    } else if (folders_.count(path) != 0) {
      stat = platform::FileStat{};
      stat->is_directory = true;
    }
  }
  if (!stat && base_ != nullptr) stat = base_->Stat(path);
  // Locked a second time, as the base was called without the lock. A pretended size changes an
  // answer that exists; it does not make an unknown path exist.
  std::lock_guard lock(mutex_);
  if (const auto size = sizes_.find(path); stat && size != sizes_.end()) stat->size = size->second;
  return stat;
}

std::vector<platform::DirEntry> FakeFileSystem::ListDirectory(std::string_view folder) const {
  std::vector<platform::DirEntry> entries;
  // The error code is dropped here, so a folder with an injected fault looks empty. Callers that
  // must tell the two apart use ListFolder.
  ListFolder(folder, entries);
  return entries;
}

int FakeFileSystem::ListFolder(std::string_view folder,
                               std::vector<platform::DirEntry>& entries) const {
  // Cleared first, so an injected fault leaves no entries of an earlier call behind.
  entries.clear();
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the fault check, so a listing that is made to fail still shows in Listed.
    if (record_listings) listed_.emplace_back(folder);
    if (const auto fault = list_faults_.find(folder); fault != list_faults_.end()) {
      return fault->second;
    }
    if (const auto found = folders_.find(folder); found != folders_.end()) {
      entries = found->second;
      // Set apart from `entries`, because a folder held with no entries must also keep the base
      // from being asked.
      held = true;
    }
  }
  int error = 0;
  // Without a base, an unknown folder gives an empty listing and 0, not an error.
  if (!held && base_ != nullptr) error = base_->ListFolder(folder, entries);
  if (descending_listings) {
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name > b.name; });
  }
  return error;
}

// Neither faults nor pretended sizes are consulted: a path set to fail on opening still answers
// here, with the real size of its content.
int FakeFileSystem::StatFile(const std::string& native_path, digests::FileInfo& info) const {
  {
    std::lock_guard lock(mutex_);
    if (const auto file = files_.find(native_path); file != files_.end()) {
      info = digests::FileInfo{};
      info.regular = true;
      info.size = file->second.size();
      info.inode = InodeOf(native_path);
      return 0;
    }
    if (folders_.count(native_path) != 0) {
      info = digests::FileInfo{};
      info.directory = true;
      return 0;
    }
  }
  return base_ != nullptr ? base_->StatFile(native_path, info) : ENOENT;
}

std::unique_ptr<digests::SequentialFile> FakeFileSystem::OpenSequential(
    const std::string& native_path, int& error) const {
  std::unique_ptr<digests::SequentialFile> file;
  std::optional<ReadFault> fault;
  {
    std::lock_guard lock(mutex_);
    // A refused open wins over a read fault on the same path and over content in memory.
    if (const auto refused = open_faults_.find(native_path); refused != open_faults_.end()) {
      error = refused->second;
      return nullptr;
    }
    if (const auto found = read_faults_.find(native_path); found != read_faults_.end()) {
      // Copied while locked, as ClearFaults may erase the entry before the file is wrapped below.
      fault = found->second;
    }
    if (const auto held = files_.find(native_path); held != files_.end()) {
      file = std::make_unique<MemoryFile>(held->second, InodeOf(native_path));
    } else if (base_ == nullptr) {
      error = folders_.count(native_path) != 0 ? EISDIR : ENOENT;
      return nullptr;
    }
  }
  // The base is reached only when nothing is held in memory; the case without a base has returned
  // above.
  if (!file) file = base_->OpenSequential(native_path, error);
  // Wrapping comes last, so one path serves both sources. A file the base failed to open stays
  // null, with the base's error.
  if (file && fault) {
    file = std::make_unique<BreakingFile>(std::move(file), fault->after_bytes, fault->error);
  }
  return file;
}

int FakeFileSystem::AppendToFile(const std::string& native_path, std::string_view bytes) const {
  {
    std::lock_guard lock(mutex_);
    // Checked before any byte is written, so a failed append leaves the content as it was.
    if (const auto fault = append_faults_.find(native_path); fault != append_faults_.end()) {
      return fault->second;
    }
    if (base_ == nullptr || files_.count(native_path) != 0) {
      // Without a base, operator[] creates a missing file, so a log's first append needs no
      // AddFile before it.
      files_[native_path].append(bytes);
      return 0;
    }
  }
  return base_->AppendToFile(native_path, bytes);
}

}  // namespace kx::testing
