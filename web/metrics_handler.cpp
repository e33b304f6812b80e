// The scan service's "/metrics" and "/health" (web/metrics.h): answered
// from counters and published figures alone, so that neither waits for a
// scan, a reload or any lock a scan may hold.
#include <string>

#include "lassh/brxLassh.h"
#include "web/metrics.h"
#include "web/vnqkFileScanWebThread.h"

namespace kx::web {

// Hands back the very reference it was given, so a caller can wrap it around a result in passing.
// Each call adds the figures again, so a result must pass through once.
const scan::ScanResult& Counted(const scan::ScanResult& result) {
  if (result.subject_size) metrics::CountSubjectSize(*result.subject_size);
  // Unset means no lookup took place and moves neither counter; true counts a hit, false a miss.
  if (result.remembered) metrics::CountCleanAnswerLookup(*result.remembered);
  for (uint64_t i = 0; i < result.members_scanned; ++i) metrics::CountMemberScanned();
  if (result.outcome == scan::ScanResult::Outcome::kTimedOut) {
    metrics::CountStopped(metrics::Stopped::kTimeLimit);
  } else if (result.outcome == scan::ScanResult::Outcome::kStopped) {
    metrics::CountStopped(metrics::Stopped::kClientGone);
  }
  return result;
}

void TFileScanHTTPDaemon::PublishLoaded() {
  const rules::TVornakFileChecker& checker = scanner_->Checker();
  // Held in one local so that the three rule figures below come from the same rules even if a
  // reload swaps them meanwhile.
  const auto rules = checker.CurrentRules();
  metrics::Loaded loaded;
  loaded.rule_lines = rules->FileCount();
  loaded.products = rules->ProductCount();
  loaded.host_rules = rules->Hosts().Count();
  loaded.whitelist_os = static_cast<uint64_t>(checker.PosOSRecordCount());
  loaded.whitelist_system = static_cast<uint64_t>(checker.PosSystemRecordCount());
  loaded.lassh_records = lassh::LasshRecordCount();
  metrics::PublishLoaded(loaded);
}

// Whatever command is not "metrics" gets the health answer. Clearing the headers first leaves the
// reply with one Content-type.
int TFileScanHTTPServer::Observe(const std::string& command) {
  Headers().clear();
  if (command == "metrics") {
    Headers().emplace_back(metrics::kContentType);
    const digests::FileDigestCache& cache = daemon_.scanner_->DigestCache();
    // Positional: the cache's file reads fill the misses field.
    ReplyBody() = metrics::Render({cache.hits(), cache.file_reads(), cache.bytes_read()});
    return 200;
  }
  Headers().emplace_back("Content-type: text/plain");
  const std::string problem =
      metrics::HealthProblem(!daemon_.HasEnded(), daemon_.scanner_->Checker().Cancelled());
  ReplyBody() = (problem.empty() ? std::string(metrics::kHealthy) : problem) + "\r\n";
  return problem.empty() ? 200 : 503;
}

}  // namespace kx::web
