#include "scan/scanner.h"

#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <utility>

#include "scan/file_scan.h"
#include "scan/member_scan.h"
#include "scan/scan_parts.h"

namespace kx::scan {
namespace {

// What a clean answer is remembered by: the rule set and the whitelists,
// the name the answer gives and levels are tested on, and the path the
// check library reads. The rules and whitelists are named by `lasting`
// (what they are made of, so that the note holds after a restart for the
// same ones), or when that is empty by this process and its loads of them.
digests::Md5Digest CleanAnswerNote(const std::string& lasting, uint64_t generation,
                                   uint64_t whitelist_generation,
                                   const rules::ScanSubject& subject) {
  std::string text;
  if (lasting.empty()) {
    static const std::string process = [] {
      std::random_device random;
      std::string bytes;
      for (int i = 0; i < 4; ++i) {
        const uint32_t word = random();
        bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
      }
      return bytes;
    }();
    text = "this process " + process;
    text.append(reinterpret_cast<const char*>(&generation), sizeof generation);
    text.append(reinterpret_cast<const char*>(&whitelist_generation), sizeof whitelist_generation);
  } else {
    text = "lasting " + lasting;
  }
  text += '\0';
  text += subject.name;
  text += '\0';
  text += subject.native_path;
  return digests::DigestStringMD5(text);
}

// The reason of a scan its watch stopped.
std::string StoppedReason(const ScanStopped& stopped, std::chrono::milliseconds limit) {
  if (stopped.why() != ScanStop::kTimeLimit) return stopped.what();
  std::string reason = kTimeLimitReason;
  reason.replace(reason.find("%s"), 2,
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  return reason;
}

}  // namespace

ScanParts::ScanParts(std::unique_ptr<rules::TVornakFileChecker> checker_in, ScannerOptions options)
    : digest_cache(options.digest_cache_entries, std::move(options.digest_store)),
      decision_inputs(std::move(options.decision_inputs)),
      archives_enabled(options.archives.enabled),
      walker(options.archives.limits, options.archives.extensions),
      walk_slots(options.archives.max_walks),
      checker(std::move(checker_in)),
      caller_check(options.caller_check),
      access_check(options.access_check ? std::move(options.access_check)
                                        : std::make_shared<const platform::LinuxAccessCheck>()),
      service_uid(options.service_uid.value_or(::geteuid())),
      watches(options.scan_time_limit) {
  checker->SetScannerId(kScannerId);
  reloader = std::make_unique<rules::RuleReloader>(
      *checker,
      options.background_reload ? rules::ReloadMode::kInBackground
                                : rules::ReloadMode::kBeforeAnswering,
      std::move(options.report_reload),
      platform::FolderWatch::ForHostFolder(checker->RuleFolderNativePath()),
      std::move(options.report_whitelist_reload));
}

ScanParts::~ScanParts() {
  reloader.reset();  // after a load under way, which it finishes
  checker.reset();
}

Scanner::Scanner(std::unique_ptr<rules::TVornakFileChecker> checker, ScannerOptions options)
    : parts_(std::make_unique<ScanParts>(std::move(checker), std::move(options))) {}

Scanner::~Scanner() = default;

const rules::TVornakFileChecker& Scanner::Checker() const { return *parts_->checker; }

const digests::FileDigestCache& Scanner::DigestCache() const { return parts_->digest_cache; }

std::chrono::milliseconds Scanner::time_limit() const { return parts_->watches.limit(); }

void Scanner::RefreshRules() { parts_->reloader->RulesForScan(); }

void Scanner::Cancel() {
  parts_->checker->Cancel();
  parts_->watches.StopAll();
}

ScanResult Scanner::Scan(ScanRequest request) {
  ScanResult result;
  result.name = request.name;
  const ScanWatches::Scope scope(parts_->watches, request.client, request.end_of_stream_is_gone);
  try {
    if (request.stream != nullptr) {
      ScanStream(*parts_, *request.stream, result);
    } else {
      ScanFile(*parts_, request, result);
    }
  } catch (const ScanStopped& stopped) {
    // What was met before it stopped stays for the record.
    result.outcome = stopped.why() == ScanStop::kTimeLimit ? ScanResult::Outcome::kTimedOut
                                                           : ScanResult::Outcome::kStopped;
    result.reason = StoppedReason(stopped, parts_->watches.limit());
    result.rule.reset();
    result.member_chain.clear();
  } catch (const rules::ScanCancelled&) {
    throw;
  } catch (const std::exception& error) {
    // What was met before the error is said all the same.
    if (result.skipped.empty()) throw;
    throw ScanFailed(error, std::move(result));
  }
  return result;
}

StreamedBytes Scanner::StartStream(std::string name, std::optional<uint64_t> announced) {
  return StreamedBytes(*parts_, std::move(name), announced);
}

HostResult Scanner::ScanHost(std::string host, std::string ip) const {
  HostResult result;
  // Host scans take the rules in use as they are: no reload check, no wait.
  const auto rules = parts_->checker->CurrentRules();
  if (const rules::THostScanItem* rule = parts_->checker->FindHost(*rules, host, ip)) {
    result.rule = *rule;
  }
  result.host = std::move(host);
  result.ip = std::move(ip);
  return result;
}

digests::Md5Digest CleanNote(const ScanParts& parts,
                             const rules::TVornakFileChecker::RuleSet& rules,
                             const rules::ScanSubject& subject) {
  const rules::TVornakFileChecker& checker = *parts.checker;
  const std::string whitelists = checker.WhitelistVersions();
  const bool lasts =
      !rules.identity.empty() && !whitelists.empty() && !parts.decision_inputs.empty();
  return CleanAnswerNote(
      lasts ? rules.identity + whitelists + parts.decision_inputs : std::string(), rules.generation,
      checker.WhitelistGeneration(), subject);
}

void AnswerSubject(ScanParts& parts, Command command, const rules::ScanSubject& subject,
                   const std::string& archive_name, const std::string& open_path,
                   const std::function<bool()>& still_the_file, const digests::FileMd5* digest,
                   std::shared_ptr<const rules::TVornakFileChecker::RuleSet> rules,
                   ScanResult& result) {
  using Outcome = ScanResult::Outcome;
  const rules::TVornakFileChecker& checker = *parts.checker;
  result.subject_size = subject.size;
  // Unreadable input needs no rules; otherwise the rules this scan uses,
  // reloaded first when the folder changed (as the reload mode says).
  if (!rules) {
    rules = subject.unreadable.empty() ? parts.reloader->RulesForScan() : checker.CurrentRules();
  }
  // A version of this file found clean under this name by these rules, on
  // an answer that rested on the file alone, is clean again.
  std::optional<digests::Md5Digest> clean_note;
  if (digest != nullptr && digest->complete && command == Command::kAsscan) {
    clean_note = CleanNote(parts, *rules, subject);
    result.remembered = parts.digest_cache.NoteOf(*digest) == clean_note;
    if (*result.remembered) {
      result.outcome = still_the_file() ? Outcome::kClean : Outcome::kNotFound;
      return;
    }
  }
  const rules::ScanVerdict verdict =
      checker.Decide(*rules, subject,
                     command == Command::kAvscan ? rules::ScanQuestion::kWhitelisted
                                                 : rules::ScanQuestion::kWhitelistedOrDetected);
  if (!still_the_file()) {
    result.outcome = Outcome::kNotFound;
    return;
  }
  switch (verdict.outcome) {
    case rules::ScanVerdict::Outcome::kUnreadable:
      result.outcome = Outcome::kUnreadable;
      result.reason = verdict.unreadable;
      return;
    case rules::ScanVerdict::Outcome::kWhitelisted:
      result.outcome = Outcome::kWhitelisted;
      return;
    case rules::ScanVerdict::Outcome::kDetected:
      result.outcome = Outcome::kDetected;
      result.rule = *verdict.rule;
      return;
    case rules::ScanVerdict::Outcome::kNone:
      break;
  }
  // avscan answers the whitelist question only, about the file itself.
  if (command == Command::kAvscan) {
    result.outcome = Outcome::kNotListed;
    return;
  }
  bool file_alone = verdict.depends_on_file_alone;
  std::optional<MemberDetection> found =
      parts.archives_enabled && !open_path.empty()
          ? ScanMembers(parts, *rules, archive_name, open_path, result, file_alone, subject.content)
          : std::nullopt;
  if (!found && result.skipped.empty() && file_alone && clean_note) {
    parts.digest_cache.SetNote(subject.native_path, *digest, *clean_note);
  }
  if (found) {
    result.outcome = Outcome::kDetected;
    result.rule = std::move(found->rule);
    result.member_chain = std::move(found->chain);
  } else {
    result.outcome = Outcome::kClean;
  }
}

}  // namespace kx::scan
