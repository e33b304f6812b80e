#include "scan/file_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "platform/file_handle.h"
#include "platform/file_system.h"
#include "scan/constants.h"

namespace kx::scan {
namespace {

// Why a descriptor passed for a scan is refused; empty when it is a regular
// file its sender opened for reading.
std::string PassedDescriptorProblem(const platform::FileHandle& passed) {
  if (!platform::OpenedForReading(passed)) return kPassedNotReadable;
  const std::optional<platform::FileStat> st = platform::StatOf(passed);
  if (!st || (st->mode & S_IFMT) != S_IFREG) return kPassedNotRegular;
  return "";
}

// The file the scan is about when the caller may see it: the host file the
// request names (with `checked` holding the object the caller's rights
// were checked on, when they were), or the descriptor the client passed.
// Nullopt: answer as for a name that names nothing.
std::optional<rules::ResolvedFile> FileForCaller(const ScanParts& parts, const ScanRequest& request,
                                                 std::optional<platform::FileHandle>& checked) {
  if (request.passed.valid()) {
    // The sender could open it: that is the whole check. The scan reads it
    // through its /proc link, which reaches this very object.
    return rules::ResolvedFile{request.name, request.passed.ProcPath()};
  }
  const rules::TVornakFileChecker& checker = *parts.checker;
  const std::optional<platform::Caller>& caller = request.caller;
  if (!parts.caller_check || (caller && (caller->uid == 0 || caller->uid == parts.service_uid))) {
    return checker.Resolve(request.name, rules::TVornakFileChecker::Expansion::kNever);
  }
  // A caller that cannot be told has no rights at all.
  if (!caller) return std::nullopt;
  // The caller's own walk comes first, and nothing is looked up for the
  // service before it: a name below a folder the caller cannot search then
  // costs what a missing one does, as the kernel's walk would.
  const std::string native_path = checker.NativePathOf(request.name);
  if (native_path.empty()) return std::nullopt;
  checked = parts.access_check->OpenForReading(*caller, native_path);
  // A folder is no file to scan, as Resolve says.
  const std::optional<platform::FileStat> st = checked ? platform::StatOf(*checked) : std::nullopt;
  if (!st || st->is_directory) {
    checked.reset();
    return std::nullopt;
  }
  return rules::ResolvedFile{request.name, native_path};
}

// Whether the caller's name still leads it to the object in `checked`.
bool StillTheCheckedFile(const ScanParts& parts, const platform::Caller& caller,
                         const std::string& native_path, const platform::FileHandle& checked) {
  const std::optional<platform::FileHandle> again =
      parts.access_check->OpenForReading(caller, native_path);
  return again && platform::SameObject(*again, checked);
}

// What of the file's bytes the digest's read keeps, for a file of `size`
// (when known).
void ChooseKept(ScanParts& parts, bool size_known, uint64_t size, bool checked,
                digests::KeptBytes& kept) {
  const rules::TVornakFileChecker& checker = *parts.checker;
  kept.up_to = kKeptBytes;
  // A small file's bytes stay at hand for the check library and the archive
  // walk; a larger one's only where the library is to search them (by the
  // rules in use now: the budget is all this decides).
  const bool asks = size_known && checker.AsksTheLibrary(*checker.CurrentRules(), size);
  if (asks && size > kKeptBytes && size <= kKeptLargeBytes) {
    kept.budget_up_to = kKeptLargeBytes;
    kept.budget = &parts.keep_budget;
  }
  // A checked caller's library gets the checked object's bytes, never its
  // name to open again: they are read now even when the cache knows them.
  kept.even_when_known = checked && asks && checker.LibraryTakesFacts();
}

}  // namespace

bool Scanner::IsPrivileged(const std::optional<platform::Caller>& caller) const {
  return caller && (caller->uid == 0 || caller->uid == parts_->service_uid);
}

std::optional<platform::FileHandle> Scanner::OpenFolderForCaller(
    const std::string& native_path, const std::optional<platform::Caller>& caller) const {
  std::optional<platform::FileHandle> folder;
  if (!parts_->caller_check || IsPrivileged(caller)) {
    platform::FileHandle opened = platform::OpenFolder(native_path);
    if (opened.valid()) folder = std::move(opened);
  } else if (caller) {
    // The check hands back a handle that only names the folder: reopened
    // through it for listing, the very folder that was checked.
    if (const std::optional<platform::FileHandle> checked =
            parts_->access_check->OpenForReading(*caller, native_path)) {
      platform::FileHandle opened = platform::OpenFolderAt(*checked);
      if (opened.valid()) folder = std::move(opened);
    }
  }
  if (folder) {
    const std::optional<platform::FileStat> st = platform::StatOf(*folder);
    if (!st || !st->is_directory) folder.reset();
  }
  return folder;
}

Scanner::FolderFiles Scanner::FilesForCaller(const std::string& native_path,
                                             platform::FileHandle folder,
                                             const std::optional<platform::Caller>& caller,
                                             int max_depth) const {
  FolderFiles found;
  const std::function<void(const std::string&, const platform::FileHandle&, int)> walk =
      [&](const std::string& path, const platform::FileHandle& handle, int depth) {
        std::optional<std::vector<platform::DirEntry>> entries =
            platform::ListFolderEntries(handle);
        if (!entries) {
          found.unlistable.push_back(path);
          return;
        }
        std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) {
          return a.name != b.name ? a.name < b.name : a.is_directory < b.is_directory;
        });
        const std::string prefix = path.ends_with('/') ? path : path + "/";
        for (const platform::DirEntry& entry : *entries) {
          const std::string child = prefix + entry.name;
          if (!entry.is_directory) {
            found.files.push_back(child);
          } else if (depth < max_depth) {
            if (const std::optional<platform::FileHandle> sub =
                    OpenFolderForCaller(child, caller)) {
              walk(child, *sub, depth + 1);
            }
          }
        }
      };
  walk(native_path, folder, 0);
  return found;
}

void ScanFile(ScanParts& parts, ScanRequest& request, ScanResult& result) {
  const rules::TVornakFileChecker& checker = *parts.checker;
  std::optional<platform::FileHandle> checked;  // held until the answer is made
  std::optional<rules::ResolvedFile> file = FileForCaller(parts, request, checked);
  if (!file) {
    result.outcome = ScanResult::Outcome::kNotFound;
    return;
  }
  const bool passed = request.passed.valid();
  if (passed) {
    std::string problem = PassedDescriptorProblem(request.passed);
    if (!problem.empty()) {
      result.outcome = ScanResult::Outcome::kUnreadable;
      result.reason = std::move(problem);
      return;
    }
  }
  // What the scanner itself reads (the digest, an archive's members) it
  // reads from the object that was checked, whatever the name leads to now.
  const std::string read_path = checked ? checked->ProcPath() : file->native_path;
  // The file's bytes are read here, once, with no lock held: the digest
  // cache reads a file it does not know, and the check library gets the
  // digest with the path, so that it need not read the file for it again.
  // The look that found the file stands for the cache's own, where the
  // cache reads the file by that same name.
  std::optional<digests::FileInfo> looked;
  if (!checked && !passed && file->looked) looked = platform::ToFileInfo(*file->looked);
  // The size as a look at the file told it (the checked object's own).
  uint64_t size = looked ? looked->size : 0;
  bool size_known = looked.has_value();
  if (checked) {
    const std::optional<platform::FileStat> st = platform::StatOf(*checked);
    size_known = st.has_value();
    size = st ? st->size : 0;
  }
  digests::KeptBytes kept;
  if (request.command == Command::kAsscan) {
    ChooseKept(parts, size_known, size, checked.has_value(), kept);
  }
  const std::atomic<bool>* watch_flag = ScanWatches::CurrentFlag();
  const digests::FileMd5 digest =
      parts.digest_cache.Digest(read_path, watch_flag ? watch_flag : checker.CancelFlag(), &kept,
                                looked ? &*looked : nullptr);
  if (checker.Cancelled()) throw rules::ScanCancelled();
  ScanWatches::ThrowIfStopped();
  const std::string file_native_path = file->native_path;
  rules::ScanSubject subject = rules::ScanSubject::OfFile(std::move(*file), digest);
  if (kept.kept) subject.content = kept.Bytes();
  // With what the read's own look at the file told: the library then need
  // not look the file up again for the version those bytes are of.
  if (kept.kept && digest.complete && S_ISREG(kept.mode)) {
    subject.facts = rules::CheckedFileFacts{digest.version, kept.mode, false};
  }
  const std::string archive_name = passed ? request.name : subject.native_path;
  // A checked caller's library reads nothing by the name, which may lead
  // elsewhere by now: it takes the bytes with their facts and tests only
  // names on the path; where it cannot (bytes not held, a library without
  // that entry point), it opens the checked object itself, through its
  // descriptor, and its name parameters see that descriptor's path.
  if (checked && !(subject.facts && checker.LibraryTakesFacts())) subject.native_path = read_path;
  // A name moved to another object meanwhile makes the answer one about
  // nothing.
  const auto still_the_file = [&] {
    return !checked || StillTheCheckedFile(parts, *request.caller, file_native_path, *checked);
  };
  AnswerSubject(parts, request.command, subject, archive_name, read_path, still_the_file, &digest,
                nullptr, result);
}

}  // namespace kx::scan
