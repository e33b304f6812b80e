/*
 * Checks the counters through the text a render gives, since no test reads a counter directly.
 * Most tests render before and after a call, parse both texts into maps and compare the
 * difference, because the counters belong to the process and keep what earlier tests added. The
 * same holds for the table of product labels and the published rule figures, so expectations about
 * them allow for what is already there. The helpers at the top do the parsing, the subtraction and
 * the choice of the product label to expect.
 */
#include "web/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kx::web::metrics {
namespace {

using std::chrono::milliseconds;

// The samples of a render: "name{labels}" -> value.
std::map<std::string, double> Samples() {
  std::map<std::string, double> samples;
  const std::string text = Render({});
  size_t at = 0;
  // Needs a line feed after the last line: without one, find gives npos, and npos + 1 wraps to 0
  // and starts the text over.
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// What changed between two renders (samples that appeared count from 0).
std::map<std::string, double> Changes(const std::map<std::string, double>& before,
                                      const std::map<std::string, double>& after) {
  std::map<std::string, double> changes;
  // Walks the later render alone, so a sample found only in the earlier one would go unnoticed.
  for (const auto& [name, value] : after) {
    const auto was = before.find(name);
    const double delta = value - (was == before.end() ? 0 : was->second);
    // Buckets and sums depend on the durations and sizes passed in, so they are left out; a
    // histogram shows up by its _count alone. A gauge that falls gives a negative delta, such as
    // -1 for a connection that ended.
    if (delta != 0 && name.find("_bucket") == std::string::npos &&
        name.find("_sum") == std::string::npos) {
      changes[name] = delta;
    }
  }
  return changes;
}

// The products counted so far under their own names.
size_t NamedProducts(const std::map<std::string, double>& samples) {
  // The "(other)" sample is passed over since it takes none of the kMaxProductLabels places.
  size_t products = 0;
  for (const auto& [name, value] : samples) {
    if (name.starts_with("kxfssvc_detections_total{") &&
        name.find("(other)") == std::string::npos) {
      ++products;
    }
  }
  return products;
}

// Includes "(other)", so the total grows by one per detection whichever label the detection lands
// under.
double AllDetections(const std::map<std::string, double>& samples) {
  double total = 0;
  for (const auto& [name, value] : samples) {
    if (name.starts_with("kxfssvc_detections_total{")) total += value;
  }
  return total;
}

// The label a detection of `product` counts under now: its own while the
// table has room (or holds it), else "(other)" (tests before this one in
// the process may have filled it).
std::string DetectionSample(const std::string& product) {
  // Renders at the moment of the call, so it must be asked before the detection is counted. With
  // 511 named products a new one still expects its own label; with 512 it expects "(other)",
  // unless it is among them.
  const auto samples = Samples();
  const std::string own = "kxfssvc_detections_total{product=\"" + product + "\"}";
  if (samples.count(own) == 1 || NamedProducts(samples) < kMaxProductLabels) return own;
  return R"x(kxfssvc_detections_total{product="(other)"})x";
}

TEST(Metrics, ScanRepliesCountTheirVerdictProductAndSkippedMembers) {
  const struct {
    std::string reply;
    std::map<std::string, double> changes;
  } cases[] = {
      {"result=0\r\nstatus=clean\r\nfilename=/a\r\n",
       {{R"(kxfssvc_scans_total{verdict="clean"})", 1}}},
      {"result=1\r\nstatus=infected\r\nproduct=EICAR-Test-File\r\ndescription=x\r\n"
       "filename=/a (b)\r\n",
       {{R"(kxfssvc_scans_total{verdict="infected"})", 1},
        {DetectionSample("EICAR-Test-File"), 1}}},
      {"result=0\r\nstatus=whitelisted\r\nfilename=/a\r\n",
       {{R"(kxfssvc_scans_total{verdict="whitelisted"})", 1}}},
      {"result=-1\r\nstatus=unreadable\r\nfilename=/a\r\nreason=not a regular file\r\n",
       {{R"(kxfssvc_scans_total{verdict="unreadable"})", 1}}},
      // A name that names nothing (or that the caller may not see).
      {"result=-1\r\n", {{R"(kxfssvc_scans_total{verdict="missing"})", 1}}},
      // avscan of a file not listed: no status line.
      {"filename=/a\r\n", {{R"(kxfssvc_scans_total{verdict="clean"})", 1}}},
      {"result=-1\r\nstatus=error\r\nfilename=/a\r\nreason=x\r\n",
       {{R"(kxfssvc_scans_total{verdict="error"})", 1}}},
      // Skipped parts by reason; a member name with brackets of its own
      // does not hide the reason.
      {"result=0\r\nstatus=clean\r\nfilename=/a.zip\r\n"
       "skipped=x.zip > y (member limit 10)\r\n"
       "skipped=(archive not opened: too many archive scans at once)\r\n"
       "skipped=odd (1).zip (damaged archive: bad header (at 12))\r\n"
       "skipped=e (something new)\r\n",
       {{R"(kxfssvc_scans_total{verdict="clean"})", 1},
        {R"(kxfssvc_archive_members_skipped_total{reason="member_limit"})", 1},
        {R"(kxfssvc_archive_members_skipped_total{reason="busy"})", 1},
        {R"(kxfssvc_archive_members_skipped_total{reason="damaged"})", 1},
        {R"(kxfssvc_archive_members_skipped_total{reason="other"})", 1}}},
  };
  // Whole maps are compared, so a counter that moves without being listed fails the case as surely
  // as one that stays still. The duration count is added here because every reply, even one
  // without a status line, records its time once.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto before = Samples();
    CountScanReply(c.reply, milliseconds(3));
    std::map<std::string, double> expected = c.changes;
    expected["kxfssvc_scan_duration_seconds_count"] = 1;
    EXPECT_EQ(Changes(before, Samples()), expected);
  }
}

TEST(Metrics, EachCallMovesItsOwnCounters) {
  const struct {
    std::string what;
    std::function<void()> call;
    std::map<std::string, double> changes;
  } cases[] = {
      {"request",
       [] { CountRequest("/asscan?filename=x", 200); },
       {{R"(kxfssvc_requests_total{command="asscan",status="200"})", 1}}},
      {"root",
       [] { CountRequest("/", 200); },
       {{R"(kxfssvc_requests_total{command="stats",status="200"})", 1}}},
      {"unknown command and status",
       [] { CountRequest("/x?a=b", 299); },
       {{R"(kxfssvc_requests_total{command="other",status="other"})", 1}}},
      {"opened",
       [] { ConnectionOpened(); },
       {{"kxfssvc_connections_accepted_total", 1}, {"kxfssvc_connections_open", 1}}},
      {"ended", [] { ConnectionEnded(); }, {{"kxfssvc_connections_open", -1}}},
      {"evicted", [] { CountEvicted(); }, {{"kxfssvc_connections_evicted_total", 1}}},
      {"closed",
       [] { CountClosed(Closed::kRequestCaps); },
       {{R"(kxfssvc_connections_closed_total{reason="request_caps"})", 1}}},
      {"error",
       [] { CountScanError(milliseconds(1)); },
       {{R"(kxfssvc_scans_total{verdict="error"})", 1},
        {"kxfssvc_scan_duration_seconds_count", 1}}},
      {"stopped at the time limit",
       [] { CountStopped(Stopped::kTimeLimit); },
       {{R"(kxfssvc_scans_stopped_total{reason="time_limit"})", 1}}},
      {"stopped, client gone",
       [] { CountStopped(Stopped::kClientGone); },
       {{R"(kxfssvc_scans_stopped_total{reason="client_gone"})", 1}}},
      {"clean answer noted",
       [] { CountCleanAnswerLookup(true); },
       {{"kxfssvc_clean_answer_hits_total", 1}}},
      {"clean answer not noted",
       [] { CountCleanAnswerLookup(false); },
       {{"kxfssvc_clean_answer_misses_total", 1}}},
      {"size", [] { CountSubjectSize(5000); }, {{"kxfssvc_scan_file_size_bytes_count", 1}}},
      {"member", [] { CountMemberScanned(); }, {{"kxfssvc_archive_members_scanned_total", 1}}},
      {"reload done", [] { CountReload(true); }, {{R"(kxfssvc_reloads_total{result="done"})", 1}}},
      {"reload refused",
       [] { CountReload(false); },
       {{R"(kxfssvc_reloads_total{result="refused"})", 1}}},
      {"meter without answer",
       [] { ScanMeter meter; },
       {{R"(kxfssvc_scans_total{verdict="error"})", 1},
        {"kxfssvc_scan_duration_seconds_count", 1}}},
  };
  // The cases run in order and share the process's gauges: "opened" raises the open connections by
  // one and "ended" takes that one back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = Samples();
    c.call();
    auto changes = Changes(before, Samples());
    // The reload times move with their counters.
    for (const char* result : {"done", "refused"}) {
      const std::string time =
          std::string(R"(kxfssvc_last_reload_timestamp_seconds{result=")") + result + "\"}";
      // Erased so that the comparison below sees counters only. A time may move only in a case
      // that expects the matching reload counter; one that reads the same in both renders is
      // accepted.
      if (changes.erase(time) == 1) {
        EXPECT_EQ(
            c.changes.count(std::string(R"(kxfssvc_reloads_total{result=")") + result + "\"}"), 1u);
      }
    }
    EXPECT_EQ(changes, c.changes);
  }
  {
    // The inner scope ends the batch before the second render, which must show the gauge back at
    // 0.
    const InProgress batch(Busy::kBatches);
    EXPECT_EQ(Samples()[R"(kxfssvc_in_progress{kind="batch"})"], 1);
  }
  EXPECT_EQ(Samples()[R"(kxfssvc_in_progress{kind="batch"})"], 0);
}

// The counters are the process's: these tests hold whatever the tests run
// before them in the same process counted.
TEST(Metrics, ProductLabelsAreBoundedAndEscaped) {
  // Needs a free place in the product table, or a place this name already holds; otherwise the
  // detection would go under "(other)" and the next check would fail.
  CountScanReply("status=infected\r\nproduct=Odd \"name\" \\ here\r\n", milliseconds(0));
  EXPECT_EQ(Samples().count(R"(kxfssvc_detections_total{product="Odd \"name\" \\ here"})"), 1u);
  const std::string other = R"x(kxfssvc_detections_total{product="(other)"})x";
  const auto before = Samples();
  const size_t named = NamedProducts(before);
  // Sends 522 distinct names at a table of 512. If only the name above is in it, 511 find a place
  // and 11 overflow, which is named + 10. Names already in the table from an earlier run lower
  // that figure, but never below 10, as at most 512 of the 522 can have a place.
  for (size_t i = 0; i < kMaxProductLabels + 10; ++i) {
    CountScanReply("status=infected\r\nproduct=P" + std::to_string(i) + "\r\n", milliseconds(0));
  }
  const auto after = Samples();
  EXPECT_EQ(NamedProducts(after), kMaxProductLabels);
  // At least the ten beyond the bound, and every one that found no place.
  const double overflow = after.at(other) - (before.count(other) ? before.at(other) : 0);
  EXPECT_GE(overflow, 10);
  EXPECT_LE(overflow, static_cast<double>(named + 10));
  EXPECT_EQ(EscapeLabelValue("a\nb"), "a\\nb");
}

// Eight threads share seven product names, so they race both to add a new label and to increment
// the same one. No count may be lost: 8 times 1000 is 8000.
TEST(Metrics, CountsFromManyThreadsAddUp) {
  const auto before = Samples();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        CountScanReply("status=infected\r\nproduct=Race" + std::to_string(i % 7) + "\r\n",
                       milliseconds(0));
      }
    });
  }
  // All threads must be done before the second render, or it would miss increments still to come.
  for (std::thread& thread : threads) thread.join();
  const auto after = Samples();
  EXPECT_EQ(Changes(before, after).at(R"(kxfssvc_scans_total{verdict="infected"})"), 8000);
  // Summed over all labels, because a table filled by an earlier test sends these products to
  // "(other)".
  EXPECT_EQ(AllDetections(after) - AllDetections(before), 8000);
}

TEST(Metrics, HealthSaysWhyItIsNotServing) {
  if (!RulesPublished()) {  // the first test in this process to publish
    EXPECT_EQ(HealthProblem(true, false), "unavailable: the rules are not loaded yet");
  }
  // All-zero figures still count as published, so the answer moves from rules not loaded yet to no
  // rules loaded.
  PublishLoaded({});
  EXPECT_EQ(HealthProblem(true, false),
            "unavailable: no rules loaded; see /log and the rule folder");
  // Rule lines alone make the service healthy here; the other figures stay 0. These figures remain
  // published for whatever runs later in the process.
  Loaded loaded;
  loaded.rule_lines = 3;
  PublishLoaded(loaded);
  EXPECT_EQ(HealthProblem(true, false), "");
  EXPECT_EQ(HealthProblem(false, false),
            "unavailable: the TCP listener has ended; see the service log");
  EXPECT_EQ(HealthProblem(true, true), "unavailable: the service is stopping");
  EXPECT_EQ(Samples()["kxfssvc_rule_lines"], 3);
}

// A rejected request is put down to the caps after just 1 ms of waiting. The deadline is
// inclusive: 100 ms of 100 is already the deadline, while 5 ms of 100 leaves the client as the
// cause.
TEST(Metrics, ConnectionsClosedWithoutRequestByCause) {
  EXPECT_EQ(ClosedWithoutRequest(true, milliseconds(1), milliseconds(100)), Closed::kRequestCaps);
  EXPECT_EQ(ClosedWithoutRequest(false, milliseconds(100), milliseconds(100)),
            Closed::kRequestDeadline);
  EXPECT_EQ(ClosedWithoutRequest(false, milliseconds(5), milliseconds(100)), Closed::kClient);
}

}  // namespace
}  // namespace kx::web::metrics
