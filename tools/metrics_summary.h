// What `kxtool scan stats` prints of the service's "/metrics" after its
// "/stats" lines: a readable summary (scans and their rate since the start,
// scans stopped at a limit, detections by product, archive parts not
// scanned, reloads, connections turned away), or with --json one JSON object
// of the same figures.
// Pure functions; any thread.
//
//   Summary s = ParseMetrics(reply.body);
//   std::cout << (json ? SummaryJson(s) + "\n" : SummaryText(s));
#ifndef KX_TOOLS_METRICS_SUMMARY_H_
#define KX_TOOLS_METRICS_SUMMARY_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kx::tools {

struct MetricsSummary {
  bool found = false;  // the text had the service's counters
  std::string version;
  double start_time = 0;   // Unix time
  double scrape_time = 0;  // Unix time, when parsed (for the rates)
  // Label value -> count, in label order.
  std::vector<std::pair<std::string, double>> scans, stopped, detections, skipped, closed, reloads,
      last_reload, in_progress;
  double members_scanned = 0, evicted = 0, accepted = 0, open = 0;
  double duration_sum = 0, duration_count = 0;
};

// The service's samples of a /metrics text; `now` the Unix time of the
// scrape. Lines of other families are ignored.
MetricsSummary ParseMetrics(std::string_view text, double now);

// A few lines, each ended by "\n".
std::string SummaryText(const MetricsSummary& summary);
// One JSON object (no line end).
std::string SummaryJson(const MetricsSummary& summary);

}  // namespace kx::tools

#endif  // KX_TOOLS_METRICS_SUMMARY_H_
