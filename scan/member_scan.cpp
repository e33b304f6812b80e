#include "scan/member_scan.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "archives/constants.h"
#include "platform/error.h"
#include "platform/file_handle.h"
#include "scan/scan_watch.h"

namespace kx::scan {
namespace {

// The last part of a member's path inside its archive: the name its
// detection level is tested on, as a file's own name is.
std::string_view LastPart(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The path the check library tests a member's names on: the archive's
// path, then each name of the chain, "/" between them.
std::string MemberPath(const std::string& archive_path, const std::vector<std::string>& chain) {
  std::string path = archive_path;
  for (const std::string& name : chain) path += "/" + name;
  return path;
}

// What the check library is told of a member held in memory: what a stat
// of the anonymous file it had before would have told (a regular file,
// mode 0777, made just now), the member's own size, and that it lies in
// no folder.
rules::CheckedFileFacts MemberFacts(uint64_t size) {
  rules::CheckedFileFacts facts;
  facts.version.size = size;
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  facts.version.mtime_ns = now;
  facts.version.ctime_ns = now;
  facts.mode = S_IFREG | 0777;
  facts.in_no_folder = true;
  return facts;
}

// The subject one member makes, its bytes where the library can read them
// only when the library is to be asked about it.
rules::ScanSubject MemberSubject(const rules::TVornakFileChecker& checker,
                                 const rules::TVornakFileChecker::RuleSet& rules,
                                 const std::string& native_path, const archives::Member& member) {
  rules::ScanSubject subject;
  subject.name = std::string(LastPart(member.chain.back()));
  subject.size = member.size;
  // Most members are no archive: for them the whitelist's answer counts
  // only where a rule detects one, and most need no MD5 at all. One the
  // walk may open needs it first: a listed archive is not opened.
  if (member.may_open) {
    subject.md5 = member.Md5();
    subject.md5_is_current = true;
  } else {
    subject.md5_when_asked = [&member] { return member.Md5(); };
  }
  subject.content = member.bytes;
  // The library reads the bytes where they lie and tests names on the
  // member's path in the archive; one that takes no metadata with bytes
  // gets the member's own file to open. A member not in memory is mapped,
  // or gets its file, only when the library is to be asked about it.
  const bool takes_facts = checker.LibraryTakesFacts();
  const auto for_the_library = [&] {
    subject.native_path = MemberPath(native_path, member.chain);
    subject.facts = MemberFacts(member.size);
  };
  if (takes_facts && member.bytes) {
    for_the_library();
  } else if (checker.AsksTheLibrary(rules, member.size)) {
    if (takes_facts) {
      subject.content = member.File().View();
      for_the_library();
    } else {
      subject.native_path = member.File().Path();
    }
  }
  return subject;
}

}  // namespace

std::optional<MemberDetection> ScanMembers(ScanParts& parts,
                                           const rules::TVornakFileChecker::RuleSet& rules,
                                           const std::string& native_path,
                                           const std::string& open_path, ScanResult& result,
                                           bool& file_alone,
                                           std::optional<std::string_view> bytes) {
  std::vector<Skip>& skipped = result.skipped;
  const rules::TVornakFileChecker& checker = *parts.checker;
  const auto not_scanned = [&](const std::vector<std::string>& chain, const std::string& reason) {
    skipped.push_back(Skip{Skip::Kind::kNotScanned, chain, reason});
  };
  try {
    // Cheap for a file that is no archive: a look at its first bytes.
    platform::FileHandle fd;
    archives::ArchiveWalker::Selection selection;
    if (bytes) {
      selection = parts.walker.SelectBytes(*bytes, native_path);
    } else {
      fd = platform::OpenForReading(open_path);
      if (!fd.valid()) throw FileError("cannot open " + native_path + ": " + ErrnoText(errno));
      selection = parts.walker.Select(fd.get(), native_path);
    }
    if (!selection.selected) return std::nullopt;
    // Walks hold memory up to their limits: only so many at once.
    const std::optional<archives::WalkSlots::Slot> slot =
        parts.walk_slots.Acquire(archives::kWalkSlotWait);
    if (!slot) {
      not_scanned({}, archives::kReasonBusy);
      return std::nullopt;
    }
    std::optional<MemberDetection> found;
    const archives::Visitor visit = [&](const archives::Member& member) {
      if (checker.Cancelled()) throw rules::ScanCancelled();
      ++result.members_scanned;
      // Scanned all the same, and said so in the order met.
      if (!member.mismatch.empty()) {
        skipped.push_back(Skip{Skip::Kind::kMismatch, member.chain, std::string(member.mismatch)});
      }
      ScanWatches::ThrowIfStopped();
      const rules::ScanSubject subject = MemberSubject(checker, rules, native_path, member);
      const rules::ScanVerdict verdict =
          checker.Decide(rules, subject, rules::ScanQuestion::kWhitelistedOrDetected);
      file_alone = file_alone && verdict.depends_on_file_alone;
      using Outcome = rules::ScanVerdict::Outcome;
      if (verdict.outcome == Outcome::kWhitelisted) return archives::VisitAnswer::kDontOpen;
      if (verdict.outcome == Outcome::kDetected) {
        found = MemberDetection{member.chain, *verdict.rule};
        return archives::VisitAnswer::kStop;
      }
      return archives::VisitAnswer::kContinue;
    };
    const archives::NotScannedReport report = [&](const archives::NotScanned& event) {
      not_scanned(event.chain, event.reason);
    };
    if (bytes) {
      parts.walker.Walk(*bytes, native_path, selection, visit, report);
    } else {
      parts.walker.Walk(fd.get(), native_path, selection, visit, report);
    }
    return found;
  } catch (const FileError& e) {
    // The system refused what the walk needs (the file, an anonymous file
    // or its memory): the members were not scanned, and the answer says so.
    not_scanned({}, e.what());
    return std::nullopt;
  }
}

}  // namespace kx::scan
