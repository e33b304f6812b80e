// Internal to scan/: what a Scanner holds for its scans, shared by its
// units (file, member and stream scans), and the decision they share.
#ifndef KX_SCAN_SCAN_PARTS_H_
#define KX_SCAN_SCAN_PARTS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "archives/archive_walker.h"
#include "archives/walk_slots.h"
#include "digests/digests.h"
#include "digests/file_digest_cache.h"
#include "platform/access_check.h"
#include "rules/rule_reloader.h"
#include "rules/vnqkFileScan.h"
#include "scan/constants.h"
#include "scan/scan_result.h"
#include "scan/scan_watch.h"
#include "scan/scanner.h"

namespace kx::scan {

// Built and owned by the Scanner; every member is thread-safe on its own
// (the walker and the settings immutable).
struct ScanParts {
  ScanParts(std::unique_ptr<rules::TVornakFileChecker> checker, ScannerOptions options);
  ~ScanParts();
  ScanParts(const ScanParts&) = delete;
  ScanParts& operator=(const ScanParts&) = delete;

  digests::FileDigestCache digest_cache;
  const std::string decision_inputs;
  digests::KeepBudget keep_budget{kKeptBudgetBytes, kKeptLargeBytes};
  const bool archives_enabled;
  const archives::ArchiveWalker walker;
  archives::WalkSlots walk_slots;
  // The scans take their rules from it.
  std::unique_ptr<rules::TVornakFileChecker> checker;
  // Declared after checker: ends before it (finishing a load under way).
  std::unique_ptr<rules::RuleReloader> reloader;
  const bool caller_check;
  const std::shared_ptr<const platform::AccessCheck> access_check;
  const uint32_t service_uid;
  // The scans under way, stopped at their time limit or when their client
  // goes.
  ScanWatches watches;
};

// What a clean answer about `subject` by `rules` is remembered by in the
// digest cache's note (file scans' and open files' alike).
digests::Md5Digest CleanNote(const ScanParts& parts,
                             const rules::TVornakFileChecker::RuleSet& rules,
                             const rules::ScanSubject& subject);

// The decision shared by file and stream scans, for a subject whose bytes
// are at hand, into `result` (whose name is set). An archive's members are
// read from `open_path`, `archive_name` deciding by extension;
// `still_the_file` is asked after the decision: false makes the answer
// kNotFound. With `digest` (a file's, from the digest cache), a clean
// answer is remembered with the file's version when it rests on the file
// alone, and given again for that version, name and rule set without a
// decision. An empty `open_path`: the subject is known to be no archive.
// `rules`: the rules taken for this scan already (else taken here). The
// archive walk reads the subject's content from memory when it is held.
void AnswerSubject(ScanParts& parts, Command command, const rules::ScanSubject& subject,
                   const std::string& archive_name, const std::string& open_path,
                   const std::function<bool()>& still_the_file, const digests::FileMd5* digest,
                   std::shared_ptr<const rules::TVornakFileChecker::RuleSet> rules,
                   ScanResult& result);

}  // namespace kx::scan

#endif  // KX_SCAN_SCAN_PARTS_H_
