// TFileScanHTTPDaemon::DecideOpenFile: the asscan decision about a file
// that is already open (on-access scanning), and the extra pages.
#include <sys/stat.h>

#include <string>

#include "digests/digests.h"
#include "platform/file_handle.h"
#include "rules/vnqkFileScan.h"
#include "web/scan_constants.h"
#include "web/scan_protocol.h"
#include "web/vnqkFileScanWebThread.h"

namespace kx::web {
namespace {

// The subject a clean note of an open file is of: the file under its name,
// as a file scan of that name decides it, so that either remembers for the
// other.
rules::ScanSubject NotedSubject(const std::string& name) {
  rules::ScanSubject subject;
  subject.name = name;
  subject.native_path = name;
  return subject;
}

digests::FileInfo InfoOf(const struct stat& st) {
  digests::FileInfo info;
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  info.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  info.mode = st.st_mode;
  return info;
}

}  // namespace

TFileScanHTTPDaemon::OpenFileVerdict TFileScanHTTPDaemon::DecideOpenFile(int fd,
                                                                         const std::string& name) {
  const rules::TVornakFileChecker& checker = *checker_;
  OpenFileVerdict out;
  rules::ScanVerdict& verdict = out.verdict;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    verdict.outcome = rules::ScanVerdict::Outcome::kUnreadable;
    verdict.unreadable = kPassedNotRegular;
    return out;
  }
  const digests::FileInfo looked = InfoOf(st);
  const auto rules = reloader_->RulesForScan();
  // The bytes are read through the descriptor's /proc link, which reaches
  // this very object whatever its name leads to now; an unchanged version
  // the cache knows is not read at all (the fstat above is its look).
  const std::string read_path = "/proc/self/fd/" + std::to_string(fd);
  digests::KeptBytes kept;
  kept.up_to = kKeptBytes;
  const bool asks = checker.AsksTheLibrary(*rules, looked.size);
  if (asks && looked.size > kKeptBytes && looked.size <= kKeptLargeBytes) {
    kept.budget_up_to = kKeptLargeBytes;
    kept.budget = &keep_budget_;
  }
  const digests::FileMd5 digest =
      digest_cache_.Digest(read_path, checker.CancelFlag(), &kept, &looked);
  if (checker.Cancelled()) throw rules::ScanCancelled();
  std::optional<digests::Md5Digest> note;
  if (digest.complete) {
    note = CleanNote(*rules, NotedSubject(name));
    if (digest_cache_.NoteOf(digest) == note) return out;  // clean, as before
  }
  rules::ScanSubject subject = rules::ScanSubject::OfFile(rules::ResolvedFile{name, name}, digest);
  if (kept.kept) subject.content = kept.Bytes();
  if (kept.kept && digest.complete && S_ISREG(kept.mode)) {
    subject.facts = rules::CheckedFileFacts{digest.version, kept.mode, false};
  }
  // A library that takes the bytes with their facts tests names on the
  // file's path and reads nothing by it; any other opens the object itself,
  // through its descriptor.
  if (!(subject.facts && checker.LibraryTakesFacts())) subject.native_path = read_path;
  verdict = checker.Decide(*rules, subject, rules::ScanQuestion::kWhitelistedOrDetected);
  if (verdict.outcome != rules::ScanVerdict::Outcome::kNone) return out;
  std::string skipped;
  bool file_alone = verdict.depends_on_file_alone;
  if (archives_enabled_) {
    if (std::optional<MemberDetection> found = ScanMembers(
            *rules, name, read_path, EscapeLineValue(name), skipped, file_alone, subject.content)) {
      verdict.outcome = rules::ScanVerdict::Outcome::kDetected;
      verdict.rule = std::move(found->rule);
      out.members = std::move(found->chain);
      return out;
    }
  }
  // As a file scan's clean answer: only when every member was scanned.
  if (skipped.empty() && file_alone && note) digest_cache_.SetNote(read_path, digest, *note);
  return out;
}

bool TFileScanHTTPDaemon::OpenFileKnownClean(int fd, const std::string& name) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const digests::FileInfo looked = InfoOf(st);
  // The look above stands for the cache's own, and an empty path opens
  // nothing: a version the cache does not know is a failed read at once,
  // never a read of the file (whose open would wait for this very thread).
  const digests::FileMd5 digest = digest_cache_.Digest("", nullptr, nullptr, &looked);
  if (!digest.complete) return false;
  return digest_cache_.NoteOf(digest) == CleanNote(*checker_->CurrentRules(), NotedSubject(name));
}

void TFileScanHTTPDaemon::RefreshRules() { reloader_->RulesForScan(); }

void TFileScanHTTPDaemon::SetPage(const std::string& name, std::function<std::string()> page) {
  std::lock_guard lock(pages_mutex_);
  pages_[name] = std::move(page);
}

std::function<std::string()> TFileScanHTTPDaemon::Page(const std::string& name) const {
  std::lock_guard lock(pages_mutex_);
  const auto found = pages_.find(name);
  return found == pages_.end() ? nullptr : found->second;
}

}  // namespace kx::web
