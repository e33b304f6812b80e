// Scanner::DecideOpenFile and OpenFileKnownClean: the asscan decision about
// a file that is already open (on-access scanning).
#include <sys/stat.h>

#include <string>

#include "digests/digests.h"
#include "platform/file_handle.h"
#include "platform/file_system.h"
#include "scan/constants.h"
#include "scan/member_scan.h"
#include "scan/scan_parts.h"
#include "scan/scanner.h"

namespace kx::scan {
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

// The look at the open file `fd` when it is a regular file.
std::optional<digests::FileInfo> LookAt(int fd) {
  const std::optional<platform::FileStat> st = platform::StatOf(fd);
  if (!st || (st->mode & S_IFMT) != S_IFREG) return std::nullopt;
  return platform::ToFileInfo(*st);
}

}  // namespace

OpenFileVerdict Scanner::DecideOpenFile(int fd, const std::string& name) {
  ScanParts& parts = *parts_;
  const rules::TVornakFileChecker& checker = *parts.checker;
  OpenFileVerdict out;
  rules::ScanVerdict& verdict = out.verdict;
  const std::optional<digests::FileInfo> looked = LookAt(fd);
  if (!looked) {
    verdict.outcome = rules::ScanVerdict::Outcome::kUnreadable;
    verdict.unreadable = kPassedNotRegular;
    return out;
  }
  const auto rules = parts.reloader->RulesForScan();
  // The bytes are read through the descriptor's /proc link, which reaches
  // this very object whatever its name leads to now; an unchanged version
  // the cache knows is not read at all (the look above is its look).
  const std::string read_path = "/proc/self/fd/" + std::to_string(fd);
  digests::KeptBytes kept;
  kept.up_to = kKeptBytes;
  const bool asks = checker.AsksTheLibrary(*rules, looked->size);
  if (asks && looked->size > kKeptBytes && looked->size <= kKeptLargeBytes) {
    kept.budget_up_to = kKeptLargeBytes;
    kept.budget = &parts.keep_budget;
  }
  const digests::FileMd5 digest =
      parts.digest_cache.Digest(read_path, checker.CancelFlag(), &kept, &*looked);
  if (checker.Cancelled()) throw rules::ScanCancelled();
  std::optional<digests::Md5Digest> note;
  if (digest.complete) {
    note = CleanNote(parts, *rules, NotedSubject(name));
    if (parts.digest_cache.NoteOf(digest) == note) return out;  // clean, as before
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
  bool file_alone = verdict.depends_on_file_alone;
  if (parts.archives_enabled) {
    ScanResult walked;
    std::optional<MemberDetection> found =
        ScanMembers(parts, *rules, name, read_path, walked, file_alone, subject.content);
    out.skipped = std::move(walked.skipped);
    out.members_scanned = walked.members_scanned;
    if (found) {
      verdict.outcome = rules::ScanVerdict::Outcome::kDetected;
      verdict.rule = std::move(found->rule);
      out.members = std::move(found->chain);
      return out;
    }
  }
  // As a file scan's clean answer: only when every member was scanned.
  if (out.skipped.empty() && file_alone && note) {
    parts.digest_cache.SetNote(read_path, digest, *note);
  }
  return out;
}

bool Scanner::OpenFileKnownClean(int fd, const std::string& name) const {
  const std::optional<digests::FileInfo> looked = LookAt(fd);
  if (!looked) return false;
  // The look above stands for the cache's own, and an empty path opens
  // nothing: a version the cache does not know is a failed read at once,
  // never a read of the file (whose open would wait for this very thread).
  const digests::FileMd5 digest = parts_->digest_cache.Digest("", nullptr, nullptr, &*looked);
  if (!digest.complete) return false;
  return parts_->digest_cache.NoteOf(digest) ==
         CleanNote(*parts_, *parts_->checker->CurrentRules(), NotedSubject(name));
}

}  // namespace kx::scan
