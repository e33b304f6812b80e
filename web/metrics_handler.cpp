// The scan service's "/metrics" and "/health" (web/metrics.h): answered
// from counters and published figures alone, so that neither waits for a
// scan, a reload or any lock a scan may hold.
#include <string>

#include "lassh/brxLassh.h"
#include "web/metrics.h"
#include "web/vnqkFileScanWebThread.h"

namespace kx::web {

void TFileScanHTTPDaemon::PublishLoaded() {
  const auto rules = checker_->CurrentRules();
  metrics::Loaded loaded;
  loaded.rule_lines = rules->FileCount();
  loaded.products = rules->ProductCount();
  loaded.host_rules = rules->Hosts().Count();
  loaded.whitelist_os = static_cast<uint64_t>(checker_->PosOSRecordCount());
  loaded.whitelist_system = static_cast<uint64_t>(checker_->PosSystemRecordCount());
  loaded.lassh_records = lassh::LasshRecordCount();
  metrics::PublishLoaded(loaded);
}

int TFileScanHTTPServer::Observe(const std::string& command) {
  Headers().clear();
  if (command == "metrics") {
    Headers().emplace_back(metrics::kContentType);
    const digests::FileDigestCache& cache = daemon_.digest_cache_;
    ReplyBody() = metrics::Render({cache.hits(), cache.file_reads(), cache.bytes_read()});
    return 200;
  }
  Headers().emplace_back("Content-type: text/plain");
  const std::string problem =
      metrics::HealthProblem(!daemon_.HasEnded(), daemon_.checker_->Cancelled());
  ReplyBody() = (problem.empty() ? std::string(metrics::kHealthy) : problem) + "\r\n";
  return problem.empty() ? 200 : 503;
}

}  // namespace kx::web
