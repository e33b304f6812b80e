/*
 * Turns the scan service's verdict on an open file into the guard's own Verdict, so that the guard
 * needs none of the service's rule types. Decide asks the daemon and translates its answer; the
 * other calls go straight to the daemon, which holds all the state used here.
 */
#include "onaccess/daemon_decider.h"

#include "digests/hex.h"
#include "rules/vnqkFileScan.h"
#include "web/vnqkFileScanWebThread.h"

namespace kx::onaccess {

Verdict DaemonDecider::Decide(int fd, const std::string& path) {
  const web::TFileScanHTTPDaemon::OpenFileVerdict open_file = daemon_.DecideOpenFile(fd, path);
  const rules::ScanVerdict& decided = open_file.verdict;
  Verdict verdict;
  using Outcome = rules::ScanVerdict::Outcome;
  switch (decided.outcome) {
    case Outcome::kDetected:
      verdict.outcome = Verdict::Outcome::kDetected;
      verdict.product = decided.rule->Product();
      verdict.rule_id = digests::Int32ToHex(decided.rule->RuleID());
      // Names are joined in the order given: "a.zip" and "b.exe" become "a.zip > b.exe"; an empty
      // list leaves `member` empty.
      for (const std::string& name : open_file.members) {
        verdict.member += (verdict.member.empty() ? "" : " > ") + name;
      }
      break;
    case Outcome::kUnreadable:
      verdict.outcome = Verdict::Outcome::kNotScanned;
      verdict.reason = decided.unreadable;
      break;
    case Outcome::kWhitelisted:
    case Outcome::kNone:
      break;
  }
  return verdict;
}

bool DaemonDecider::KnownClean(int fd, const std::string& path) {
  try {
    return daemon_.OpenFileKnownClean(fd, path);
  } catch (...) {
    return false;  // out of memory: decided the long way
  }
}

uint64_t DaemonDecider::Generation() { return daemon_.Checker().CurrentRules()->generation; }

void DaemonDecider::Refresh() { daemon_.RefreshRules(); }

}  // namespace kx::onaccess
