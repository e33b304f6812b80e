/*
 * Reads the text of a metrics scrape into a summary struct and prints that struct either as
 * readable lines or as one JSON object. ParseMetrics goes through the text line by line, keeps the
 * samples under one prefix and files them by metric name, with LabelValue picking out the label
 * that tells samples of the same metric apart. SummaryText and SummaryJson then work from the
 * struct alone and derive the uptime and the scan rate from its two times. The helpers above them
 * hold the rules for numbers, times and empty lists.
 */
#include "tools/metrics_summary.h"

#include <cstdio>
#include <ctime>
#include <string>

#include "tools/json.h"

namespace kx::tools {
namespace {

// ParseMetrics cuts this off before it compares names, so the names there are written without it.
// The "#" lines of the format fail the prefix test as well.
constexpr std::string_view kPrefix = "kxfssvc_";

// The value of label `key` in `labels` ("a=\"x\",b=\"y\""), unescaped.
std::string LabelValue(std::string_view labels, std::string_view key) {
  // The opening quote is part of the match, so key "a" does not match a label named "ab".
  const std::string wanted = std::string(key) + "=\"";
  size_t at = 0;
  while (at < labels.size()) {
    // Tested only where a label starts, so text inside another label's value cannot match. For
    // a="x",b="y" and key b, the try at 0 fails, the skip below stops at 6, just past the comma,
    // and the next try returns y.
    if (labels.substr(at).starts_with(wanted)) {
      std::string value;
      for (size_t i = at + wanted.size(); i < labels.size() && labels[i] != '"'; ++i) {
        if (labels[i] == '\\' && i + 1 < labels.size()) {
          ++i;
          // "\n" becomes a line break; an escaped quote or backslash stands for itself.
          value += labels[i] == 'n' ? '\n' : labels[i];
        } else {
          value += labels[i];
        }
      }
      return value;
    }
    // To the next label: past this one's closing quote and comma.
    bool quoted = false;
    for (; at < labels.size(); ++at) {
      // Steps over the escaped character too, so an escaped quote does not flip `quoted` and a
      // comma inside a value does not end the label.
      if (labels[at] == '\\') {
        ++at;
      } else if (labels[at] == '"') {
        quoted = !quoted;
      } else if (labels[at] == ',' && !quoted) {
        ++at;
        break;
      }
    }
  }
  return "";
}

// Whole values print without a decimal point, others with three places: 12 gives "12", 0.25 gives
// "0.250".
std::string Number(double value) {
  char text[64];
  if (value == static_cast<double>(static_cast<int64_t>(value))) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  } else {
    std::snprintf(text, sizeof text, "%.3f", value);
  }
  return text;
}

std::string Time(double unix_time) {
  // Find gives 0 for a label that is not there, so a reload that has no timestamp reads "never".
  if (unix_time <= 0) return "never";
  const std::time_t t = static_cast<std::time_t>(unix_time);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Shows the two largest units and cuts off the rest without rounding: 93784 seconds give "1d 2h",
// 3725 give "1h 2m", 59 give "0m 59s". A negative span, as from clocks that disagree, counts as 0.
std::string Duration(double seconds) {
  const auto s = static_cast<int64_t>(seconds < 0 ? 0 : seconds);
  char text[64];
  if (s >= 86400) {
    std::snprintf(text, sizeof text, "%lldd %lldh", static_cast<long long>(s / 86400),
                  static_cast<long long>(s % 86400 / 3600));
  } else if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lldh %lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60));
  } else {
    std::snprintf(text, sizeof text, "%lldm %llds", static_cast<long long>(s / 60),
                  static_cast<long long>(s % 60));
  }
  return text;
}

double Total(const std::vector<std::pair<std::string, double>>& counts) {
  double total = 0;
  for (const auto& [label, n] : counts) total += n;
  return total;
}

// "a 1, b 2" of the non-zero counts; `none` when all are zero.
std::string List(const std::vector<std::pair<std::string, double>>& counts, std::string_view none) {
  std::string out;
  for (const auto& [label, n] : counts) {
    if (n == 0) continue;
    if (!out.empty()) out += ", ";
    out += label + " " + Number(n);
  }
  return out.empty() ? std::string(none) : out;
}

// The first entry with that label wins; a missing one counts as 0, so callers need no check.
double Find(const std::vector<std::pair<std::string, double>>& counts, std::string_view label) {
  for (const auto& [name, n] : counts) {
    if (name == label) return n;
  }
  return 0;
}

// Unlike List, this keeps the zero counts, so a reader of the JSON sees each label that was
// parsed. No counts give "{}".
std::string JsonCounts(const std::vector<std::pair<std::string, double>>& counts) {
  std::string out = "{";
  for (const auto& [label, n] : counts) {
    if (out.size() > 1) out += ", ";
    out += JsonString(label) + ": " + Number(n);
  }
  return out + "}";
}

}  // namespace

MetricsSummary ParseMetrics(std::string_view text, double now) {
  MetricsSummary summary;
  summary.scrape_time = now;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    // Moved on before the checks below, so that each `continue` goes to the next line. After a
    // last line without a line break, `at` is past the end and the loop stops.
    at = end + 1;
    if (!line.starts_with(kPrefix)) continue;
    // The value follows the last space; searching from the end keeps spaces inside label values
    // out of the way.
    const size_t space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view series = line.substr(kPrefix.size(), space - kPrefix.size());
    double value = 0;
    try {
      value = std::stod(std::string(line.substr(space + 1)));
    } catch (const std::exception&) {
      // A value that is no number, or is out of range for a double, drops its line and leaves the
      // rest of the text to be read.
      continue;
    }
    const size_t brace = series.find('{');
    const std::string_view name = series.substr(0, brace);
    // Takes what is between the braces: scans_total{verdict="x"} gives the name scans_total and
    // the labels verdict="x". The 2 is for the two braces.
    const std::string_view labels = brace == std::string_view::npos
                                        ? std::string_view()
                                        : series.substr(brace + 1, series.size() - brace - 2);
    // Set by any readable sample under the prefix, even one whose name is not handled below.
    summary.found = true;
    // Metrics split by a label append one entry per sample, in the order of the text; single
    // figures overwrite, so a repeated one keeps its last value.
    if (name == "scans_total") {
      summary.scans.emplace_back(LabelValue(labels, "verdict"), value);
    } else if (name == "scans_stopped_total") {
      summary.stopped.emplace_back(LabelValue(labels, "reason"), value);
    } else if (name == "detections_total") {
      summary.detections.emplace_back(LabelValue(labels, "product"), value);
    } else if (name == "archive_members_skipped_total") {
      summary.skipped.emplace_back(LabelValue(labels, "reason"), value);
    } else if (name == "connections_closed_total") {
      summary.closed.emplace_back(LabelValue(labels, "reason"), value);
    } else if (name == "reloads_total") {
      summary.reloads.emplace_back(LabelValue(labels, "result"), value);
    } else if (name == "last_reload_timestamp_seconds") {
      summary.last_reload.emplace_back(LabelValue(labels, "result"), value);
    } else if (name == "in_progress") {
      summary.in_progress.emplace_back(LabelValue(labels, "kind"), value);
    } else if (name == "archive_members_scanned_total") {
      summary.members_scanned = value;
    } else if (name == "connections_evicted_total") {
      summary.evicted = value;
    } else if (name == "connections_accepted_total") {
      summary.accepted = value;
    } else if (name == "connections_open") {
      summary.open = value;
    } else if (name == "scan_duration_seconds_sum") {
      summary.duration_sum = value;
    } else if (name == "scan_duration_seconds_count") {
      summary.duration_count = value;
    } else if (name == "process_start_time_seconds") {
      summary.start_time = value;
    } else if (name == "build_info") {
      summary.version = LabelValue(labels, "version");
    }
  }
  return summary;
}

std::string SummaryText(const MetricsSummary& s) {
  const double uptime = s.scrape_time - s.start_time;
  const double scans = Total(s.scans);
  char rate[64];
  // The test avoids dividing by zero or by a negative uptime. 7200 scans in 3600 seconds give
  // "2.00".
  std::snprintf(rate, sizeof rate, "%.2f", uptime > 0 ? scans / uptime : 0.0);
  char mean[64];
  // The sum is in seconds, hence the 1000: 2.5 seconds over 100 scans give "25.0" ms. Before the
  // first scan the mean is 0.0.
  std::snprintf(mean, sizeof mean, "%.1f",
                s.duration_count > 0 ? 1000 * s.duration_sum / s.duration_count : 0.0);
  std::string out;
  out +=
      "service " + s.version + ", up " + Duration(uptime) + " (since " + Time(s.start_time) + ")\n";
  out += "scans " + Number(scans) + " (" + rate + "/s, mean " + mean +
         " ms): " + List(s.scans, "none") + "\n";
  out += "scans stopped: " + List(s.stopped, "none") + "\n";
  out += "detections: " + List(s.detections, "none") + "\n";
  out += "archive members scanned " + Number(s.members_scanned) +
         ", not scanned: " + List(s.skipped, "none") + "\n";
  out += "reloads: " + Number(Find(s.reloads, "done")) + " done (last " +
         Time(Find(s.last_reload, "done")) + "), " + Number(Find(s.reloads, "refused")) +
         " refused (last " + Time(Find(s.last_reload, "refused")) + ")\n";
  out += "connections " + Number(s.open) + " open, " + Number(s.accepted) + " accepted, " +
         Number(s.evicted) + " evicted, closed without reply: " + List(s.closed, "none") + "\n";
  out += "in progress: " + List(s.in_progress, "nothing") + "\n";
  return out;
}

// Takes the same figures as SummaryText but leaves times as Unix seconds. Strings go through
// JsonString, while numbers, the rate among them, are written without quotes.
std::string SummaryJson(const MetricsSummary& s) {
  const double uptime = s.scrape_time - s.start_time;
  const double scans = Total(s.scans);
  char rate[64];
  std::snprintf(rate, sizeof rate, "%.3f", uptime > 0 ? scans / uptime : 0.0);
  std::string out =
      "{\"version\": " + JsonString(s.version) + ", \"start_time\": " + Number(s.start_time) +
      ", \"uptime_seconds\": " + Number(static_cast<int64_t>(uptime)) +
      ", \"scans\": " + Number(scans) + ", \"scans_per_second\": " + rate +
      ", \"verdicts\": " + JsonCounts(s.scans) + ", \"stopped\": " + JsonCounts(s.stopped) +
      ", \"detections\": " + JsonCounts(s.detections) +
      ", \"members_scanned\": " + Number(s.members_scanned) +
      ", \"members_not_scanned\": " + JsonCounts(s.skipped) +
      ", \"reloads\": " + JsonCounts(s.reloads) +
      ", \"last_reload\": " + JsonCounts(s.last_reload) +
      ", \"connections_open\": " + Number(s.open) +
      ", \"connections_accepted\": " + Number(s.accepted) +
      ", \"connections_evicted\": " + Number(s.evicted) +
      ", \"connections_closed\": " + JsonCounts(s.closed) +
      ", \"in_progress\": " + JsonCounts(s.in_progress) + "}";
  return out;
}

}  // namespace kx::tools
