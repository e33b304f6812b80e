// Internal to scan/: the members of an archive, each decided as a file of
// its own. The one place where archives meet rules.
//
// Members come in archive order, each decided as a file: its MD5 in the
// whitelists (a whitelisted member is not opened further), then the rules
// by its size, the library reading its bytes from memory (or from an
// anonymous file when it takes no bytes with their facts), the level
// tested on its own name. The first detection ends the walk. Whatever
// could not be scanned (a limit, an encrypted member, a damaged archive, a
// walk that found no slot) is a Skip, in the order met, as is each member
// whose archive's own check failed (scanned all the same).
#ifndef KX_SCAN_MEMBER_SCAN_H_
#define KX_SCAN_MEMBER_SCAN_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/vnqkFileScan.h"
#include "scan/scan_parts.h"
#include "scan/scan_result.h"

namespace kx::scan {

struct MemberDetection {
  std::vector<std::string> chain;
  rules::TFileScanItem rule;
};

// The members of the file at `native_path` (opened as `open_path`, which
// may be the /proc link of the object checked for the caller, or read from
// `bytes`, its whole content, when held; the name decides by extension)
// when it is an archive, each decided against `rules`: the rule and the
// chain of the first detection, if any; the skips go into
// `result.skipped`, each member decided counts in `result.members_scanned`.
// `file_alone` is cleared when a member's verdict rests on more than the
// member. Throws what the decision throws (rules::ScanCancelled, the
// library's errors, ScanStopped); a system refusal (FileError) is a skip.
std::optional<MemberDetection> ScanMembers(ScanParts& parts,
                                           const rules::TVornakFileChecker::RuleSet& rules,
                                           const std::string& native_path,
                                           const std::string& open_path, ScanResult& result,
                                           bool& file_alone, std::optional<std::string_view> bytes);

}  // namespace kx::scan

#endif  // KX_SCAN_MEMBER_SCAN_H_
