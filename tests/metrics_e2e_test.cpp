// GET /metrics and GET /health end to end: the service with the real check
// library, each request of a mixed workload moving exactly its counters,
// promtool's check of the text, and a Prometheus server scraping it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "archives/test_archive_writer.h"
#include "platform/socket.h"
#include "tests/support/program_run.h"
#include "tests/support/real_check_rules.h"
#include "tests/support/service_process.h"
#include "tests/test_installation.h"
#include "web/batch_client.h"
#include "web/scan_client.h"
#include "web/scan_protocol.h"

namespace kx {
namespace {

using archives::testing::kEicar;
using archives::testing::WriteTestArchive;

constexpr char kMarker[] = "KX-METRICS-TEST-MARKER";
using Samples = std::map<std::string, double>;

// The samples of an exposition text: "name{labels}" -> value.
Samples ParseSamples(const std::string& text) {
  // Cuts the text into lines by hand; `at` is the start of the line at hand. The whole text before
  // the value, labels included, becomes the key, so two series of one metric with different labels
  // stay apart.
  Samples samples;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A text that does not end in a newline still gives up its last line: `end` becomes the size,
    // and `at`, now one past the size, ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    // The # HELP and # TYPE lines of the format carry no sample.
    if (line.empty() || line[0] == '#') continue;
    // The last space is the one before the value, since a label's value may hold spaces itself:
    // x{reason="a b"} 3 gives the key x{reason="a b"} and the value 3. This relies on no timestamp
    // following the value.
    const size_t space = line.rfind(' ');
    // std::stod throws where no number begins, so a malformed value fails the calling test. A name
    // that occurs twice keeps its last value.
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

// What moved between two scrapes, leaving out what every scrape moves (its
// own request and connection), the histograms' buckets and sums, and the
// digest cache's figures and its noted answers (checked on their own).
Samples Changes(const Samples& before, const Samples& after) {
  // Walks the names of `after`, so a series that vanished between the two scrapes is not reported.
  Samples changes;
  for (const auto& [name, value] : after) {
    const auto was = before.find(name);
    // A name missing from `before` counts as 0 there, so a series that first appears with the
    // value 1 is a change of 1.
    const double delta = value - (was == before.end() ? 0 : was->second);
    // Comparing doubles exactly is fine here, as counts are whole numbers. The histograms' _count
    // samples stay in, and so does kxfssvc_connections_open: a connection that has not ended yet
    // shows up as a change, which makes the caller scrape again.
    if (delta == 0 || name.find("command=\"metrics\"") != std::string::npos ||
        name.find("_bucket{") != std::string::npos || name.ends_with("_sum") ||
        name == "kxfssvc_connections_accepted_total" || name.starts_with("kxfssvc_digest_cache") ||
        name.starts_with("kxfssvc_clean_answer_") || name == "kxfssvc_read_bytes_total") {
      continue;
    }
    changes[name] = delta;
  }
  return changes;
}

std::string Print(const Samples& samples) {
  std::string text;
  for (const auto& [name, value] : samples) text += name + " " + std::to_string(value) + "\n";
  return text;
}

// A port no one listens on now, for the Prometheus server.
uint16_t FreeLoopbackPort() {
  // Binding to port 0 lets the kernel choose a free port, which getsockname reads back. The port
  // is not held once the socket is closed, so it should be used soon. If either call fails the
  // result is 0, which the caller asserts against.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Asks the shell, whose `command -v` exits with 0 when the name is found. The name goes into the
// command unquoted, so it has to be a plain program name.
bool HaveProgram(const std::string& name) {
  return testing::RunCommand("command -v " + name + " >/dev/null").exit_code == 0;
}

// Each test gets a new fixture and with it a new service process, so the counters start afresh.
// The tests that expect absolute totals, such as 4 scans, depend on that.
class MetricsService : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rules are written before the service starts. The returned bytes are kept in `listed_`;
    // written out as a zip file, they are what the avscan requests expect to be whitelisted.
    listed_ = testing::WriteRealCheckRules(install_.home_, kMarker, testing::TestKeys(),
                                           testing::kWhitelistKey);
    socket_ = install_.dir_.path() + "/svc.sock";
    // The limits are set low so that small inputs go past them: a stream of 100001 bytes is
    // refused with 413, and of an archive's five members three are scanned.
    const std::string config = install_.WriteSettings(
        "local_socket = " + socket_ +
            "\nstream_max_bytes = 100000\n[archives]\nextensions = zip\nmax_files = 3\n",
        true, testing::BuildDir() + "/advcheck.so");
    service_ =
        std::make_unique<testing::ServiceProcess>(config, install_.dir_.path() + "/stderr.txt");
    // A port of 0 means the service did not come up. A fatal failure in SetUp keeps the test's
    // body from running, and the service's stderr tells why.
    ASSERT_NE(service_->port(), 0) << service_->Stderr();
  }

  web::ScanClient Client() const { return web::ScanClient("127.0.0.1", service_->port(), 60000); }
  // A scrape is a request too and moves counters of its own, which Changes leaves out by their
  // command="metrics" label and by name.
  Samples Scrape() const { return ParseSamples(Client().Get("/metrics").body); }
  std::string Sample(const std::string& name) const { return install_.dir_.Write(name, name); }

  web::HttpReply Stream(const std::string& bytes) const {
    size_t at = 0;
    // The length is announced first and the body then pulled through the callback. `at` remembers
    // how much has gone: a call copies what fits into the buffer or what is left, whichever is
    // less, and returns 0 once nothing is left.
    return Client().Post("/asscanstream?filename=s.bin", bytes.size(),
                         [&](char* buffer, size_t capacity) {
                           const size_t n = std::min(capacity, bytes.size() - at);
                           bytes.copy(buffer, n, at);
                           at += n;
                           return n;
                         });
  }

  void Batch(const std::vector<std::string>& paths) const {
    // The records that come back are dropped, since the callers look at the counters alone.
    web::BatchClient("127.0.0.1", service_->port(), 60000)
        .Scan(
            "asscan", 0,
            [&](const web::BatchClient::Send& send) {
              for (const std::string& path : paths) send(path);
            },
            [](const web::BatchRecordReader::Record&) {});
  }

  // A mixed workload: each kind of request once.
  void Workload() const {
    // Makes four scans: one clean, one whitelisted and two infected, the EICAR file and the EICAR
    // stream. The last three requests scan nothing. The kxtool and Prometheus tests spell these
    // totals out, so a request added or removed here changes their numbers.
    Client().Get(web::ScanClient::FileCommand("asscan", install_.dir_.Write("w/c.txt", "text")));
    Client().Get(web::ScanClient::FileCommand("asscan", install_.dir_.Write("w/e.com", kEicar)));
    Client().Get(web::ScanClient::FileCommand("avscan", install_.dir_.Write("w/l.zip", listed_)));
    Stream(kEicar);
    Client().Get("/hostscan?host=a&ip=1.2.3.4");
    Client().Get("/stats");
    Client().Get("/health");
  }

  testing::Installation install_;
  std::string listed_, socket_;
  std::unique_ptr<testing::ServiceProcess> service_;
};

TEST_F(MetricsService, EachRequestMovesExactlyItsCounters) {
  // No two cases ask for the same file, so an answer noted for a file in one case cannot stand in
  // for the scan that another case counts.
  const std::string clean = install_.dir_.Write("s/clean.txt", "just text\n");
  const std::string eicar = install_.dir_.Write("s/eicar.com", kEicar);
  // Two members, of which one is detected: the case expects 2 members scanned, yet one scan and
  // one detection for the archive as a whole.
  const std::string zip = install_.dir_.Write(
      "s/docs.zip", WriteTestArchive("zip", "", {{"a.txt", "a"}, {"eicar.com", kEicar}}));
  // Five members against max_files = 3: three are scanned, and passing the limit counts as 1 skip,
  // not as one for each of the two members left out. The verdict stays clean.
  const std::string many = install_.dir_.Write(
      "s/many.zip",
      WriteTestArchive("zip", "", {{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}, {"5", "5"}}));
  const std::string listed = install_.dir_.Write("s/listed.zip", listed_);
  const std::string b1 = install_.dir_.Write("s/b1.txt", "one");
  const std::string b2 = install_.dir_.Write("s/b2.com", kEicar);
  // These strings are compared with the keys of ParseSamples as whole text, so the quotes and the
  // order of the labels must be just as the service prints them.
  const std::string asscan = R"(kxfssvc_requests_total{command="asscan",status="200"})";
  const std::string scans = "kxfssvc_scans_total{verdict=";
  const std::string eicar_found = R"(kxfssvc_detections_total{product="EICAR-Test-File"})";
  const std::string took = "kxfssvc_scan_duration_seconds_count";
  const std::string sized = "kxfssvc_scan_file_size_bytes_count";
  // `changes` is the complete set of expected differences: a counter that moves without being
  // listed fails its case as surely as a listed one that does not. A missing file and a refused
  // stream, for instance, count a duration but no file size, so `sized` is absent there.
  const struct {
    std::string what;
    std::function<void()> request;
    Samples changes;
  } cases[] = {
      {"asscan clean",
       [&] { Client().Get(web::ScanClient::FileCommand("asscan", clean)); },
       {{asscan, 1}, {scans + "\"clean\"}", 1}, {took, 1}, {sized, 1}}},
      {"asscan EICAR",
       [&] { Client().Get(web::ScanClient::FileCommand("asscan", eicar)); },
       {{asscan, 1}, {scans + "\"infected\"}", 1}, {eicar_found, 1}, {took, 1}, {sized, 1}}},
      {"asscan of nothing",
       [&] { Client().Get(web::ScanClient::FileCommand("asscan", "/no/such/file")); },
       {{asscan, 1}, {scans + "\"missing\"}", 1}, {took, 1}}},
      {"asscan of an archive with EICAR inside",
       [&] { Client().Get(web::ScanClient::FileCommand("asscan", zip)); },
       {{asscan, 1},
        {scans + "\"infected\"}", 1},
        {eicar_found, 1},
        {"kxfssvc_archive_members_scanned_total", 2},
        {took, 1},
        {sized, 1}}},
      {"asscan of an archive over the member limit",
       [&] { Client().Get(web::ScanClient::FileCommand("asscan", many)); },
       {{asscan, 1},
        {scans + "\"clean\"}", 1},
        {"kxfssvc_archive_members_scanned_total", 3},
        {R"(kxfssvc_archive_members_skipped_total{reason="member_limit"})", 1},
        {took, 1},
        {sized, 1}}},
      {"avscan whitelisted",
       [&] { Client().Get(web::ScanClient::FileCommand("avscan", listed)); },
       {{R"(kxfssvc_requests_total{command="avscan",status="200"})", 1},
        {scans + "\"whitelisted\"}", 1},
        {took, 1},
        {sized, 1}}},
      {"stream EICAR",
       [&] { Stream(kEicar); },
       {{R"(kxfssvc_requests_total{command="asscanstream",status="200"})", 1},
        {scans + "\"infected\"}", 1},
        {eicar_found, 1},
        {took, 1},
        {sized, 1}}},
      {"stream over the limit",
       [&] { Stream(std::string(100001, 'x')); },
       {{R"(kxfssvc_requests_total{command="asscanstream",status="413"})", 1},
        {scans + "\"unreadable\"}", 1},
        {took, 1}}},
      {"batch of two",
       [&] {
         // One request but two scans, so the request counter moves by 1 and the duration and size
         // counts by 2.
         Batch({b1, b2});
       },
       {{R"(kxfssvc_requests_total{command="asscan-batch",status="200"})", 1},
        {scans + "\"clean\"}", 1},
        {scans + "\"infected\"}", 1},
        {eicar_found, 1},
        {took, 2},
        {sized, 2}}},
      {"hostscan",
       [&] { Client().Get("/hostscan?host=a.example&ip=1.2.3.4"); },
       {{R"(kxfssvc_requests_total{command="hostscan",status="200"})", 1}}},
      {"stats and /",
       [&] {
         // Both paths are counted under the command "stats", hence one series that moves by 2.
         Client().Get("/stats");
         Client().Get("/");
       },
       {{R"(kxfssvc_requests_total{command="stats",status="200"})", 2}}},
      {"health",
       [&] { EXPECT_EQ(Client().Get("/health").body, "ok\r\n"); },
       {{R"(kxfssvc_requests_total{command="health",status="200"})", 1}}},
      {"unknown command",
       [&] { Client().Get("/nothing?filename=secret"); },
       {{R"(kxfssvc_requests_total{command="other",status="200"})", 1}}},
      {"log",
       [&] { Client().Get("/log"); },
       {{R"(kxfssvc_requests_total{command="log",status="200"})", 1}}},
      {"a connection closed before its request",
       [&] {
         // The request line breaks off in mid-word and the socket goes out of scope with the
         // lambda, so no complete request arrives: the closed connection is counted, and no
         // request is.
         platform::Socket socket = platform::Socket::NewTcp();
         socket.Connect("127.0.0.1", service_->port());
         socket.Send("GET /sta");
       },
       {{R"(kxfssvc_connections_closed_total{reason="client"})", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may still be closing its connection (a stream's
    // refused body is drained first): start once only the scrape's is open.
    Samples before = Scrape();
    // Gives up after 100 tries and runs the case anyway. If the connections gauge were missing
    // from the text, at() would throw and fail the test.
    for (int tries = 0; tries < 100 && before.at("kxfssvc_connections_open") != 1; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      before = Scrape();
    }
    c.request();
    // A connection's end is counted after its client has gone: wait for it.
    Samples changes;
    // `before` stays fixed while the later scrape is renewed, so counters that arrive late add up
    // until the maps are equal. A change too many never goes away, so such a case uses up its
    // tries and then fails below.
    for (int tries = 0; tries < 100; ++tries) {
      changes = Changes(before, Scrape());
      if (changes == c.changes) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(changes, c.changes) << Print(changes);
  }
  // The files read for their digests, and their bytes.
  const Samples after = Scrape();
  // Changes leaves these two counters out, so they are checked here as lower bounds over all
  // cases. Seven files were scanned by path: clean.txt, eicar.com, docs.zip, many.zip, listed.zip,
  // b1.txt and b2.com. The EICAR text is 68 bytes long.
  EXPECT_GE(after.at("kxfssvc_digest_cache_misses_total"), 7);
  EXPECT_GE(after.at("kxfssvc_read_bytes_total"), 3 * 68);
  EXPECT_EQ(after.at("kxfssvc_rule_lines"), 2);
  EXPECT_EQ(after.at("kxfssvc_connections_open"), 1);  // the scrape's own
}

// A clean answer is noted for a file unchanged for two seconds: the first
// asscan looks it up in vain and scans, the second is answered from it.
TEST_F(MetricsService, ACleanAnswerNotedCountsAsAHitOnTheRepeat) {
  const std::string clean = install_.dir_.Write("n/clean.txt", "just text\n");
  // A little more than the two seconds, so that the file has settled by the time of the first
  // asscan.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const Samples before = Scrape();
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(Client().Get(web::ScanClient::FileCommand("asscan", clean)).body.find("status=clean"),
              std::string::npos);
  }
  const Samples after = Scrape();
  // Were the first answer not noted, the second asscan would look in vain as well, giving 2 misses
  // and no hit.
  EXPECT_EQ(after.at("kxfssvc_clean_answer_misses_total") -
                before.at("kxfssvc_clean_answer_misses_total"),
            1);
  EXPECT_EQ(
      after.at("kxfssvc_clean_answer_hits_total") - before.at("kxfssvc_clean_answer_hits_total"),
      1);
}

TEST_F(MetricsService, TheLocalSocketAnswersBothAndNoFileNameShows) {
  // The file is detected, so its path has gone through both the scan and the detection before the
  // metrics are read. Neither its name nor its folder may turn up in them.
  const std::string secret = install_.dir_.Write("secret-name-1234.com", kEicar);
  Client().Get(web::ScanClient::FileCommand("asscan", secret));
  const web::ScanClient local = web::ScanClient::Local(socket_, 60000);
  const web::HttpReply metrics = local.Get("/metrics");
  EXPECT_EQ(metrics.status, 200);
  // The header is compared as one whole line, so its spelling and spacing count as well as its
  // value.
  EXPECT_NE(std::find(metrics.headers.begin(), metrics.headers.end(),
                      "Content-type: text/plain; version=0.0.4"),
            metrics.headers.end());
  EXPECT_EQ(metrics.body.find("secret-name"), std::string::npos);
  EXPECT_EQ(metrics.body.find(install_.dir_.path()), std::string::npos);
  const web::HttpReply health = local.Get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\r\n");
}

TEST_F(MetricsService, PromtoolAcceptsTheTextAfterAMixedWorkload) {
  if (!HaveProgram("promtool")) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus; scripts/install-deps)";
  }
  Workload();
  const std::string text = Client().Get("/metrics").body;
  const std::string file = install_.dir_.Write("metrics.txt", text);
  // The text goes in through stdin. The output has to be empty too, so that a mere remark from
  // promtool about a metric's name or help text fails the test.
  const testing::ProgramRun run = testing::RunCommand("promtool check metrics < '" + file + "'");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out + run.err, "");
}

TEST_F(MetricsService, KxtoolSummarisesTheCountersAfterTheStatsLines) {
  Workload();
  const std::string port = " --port " + std::to_string(service_->port());
  testing::ProgramRun run = testing::RunKxtool("scan stats" + port);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Pieces are looked for because the text between them is not fixed here. The line breaks inside
  // them matter: "scans stopped: none" must start a line, and the detections must come on the very
  // next one.
  for (const std::string& line : {
           std::string("files=2\nproducts="),
           std::string("\nscans 4 ("),
           std::string("infected 2, whitelisted 1\n"),
           std::string("\nscans stopped: none\ndetections: EICAR-Test-File 2\n"),
           std::string("\nreloads: 0 done (last never), 0 refused (last never)\n"),
       }) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
  // The first kxtool run made no scans of its own, so the totals are still 4 scans and 2
  // detections.
  run = testing::RunKxtool("scan stats --json" + port);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The /stats object as before, then the summary's.
  EXPECT_TRUE(run.out.starts_with("{\"files\": 2, ")) << run.out;
  for (const std::string& part : {
           std::string("\n{\"version\": \""),
           std::string(", \"scans\": 4, "),
           std::string(", \"stopped\": {\"time_limit\": 0, \"client_gone\": 0}, \"detections\": "
                       "{\"EICAR-Test-File\": 2}, "),
       }) {
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
  }
}

// A Prometheus server of the test's own, on loopback with a private folder,
// scrapes the service every second; its query API then gives the scans and
// the EICAR detections the workload made. It ends with the test, or by its
// own time-out at the latest.
TEST_F(MetricsService, APrometheusServerScrapesTheScanAndDetectionCounts) {
  if (!HaveProgram("prometheus")) {
    GTEST_SKIP() << "prometheus is not installed (Debian package prometheus; "
                    "scripts/install-deps)";
  }
  // Runs before Prometheus starts. Counters keep their totals, so the first successful scrape
  // already holds all four scans.
  Workload();
  const uint16_t port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  const std::string folder = install_.dir_.path() + "/prometheus";
  // Writing the settings also creates the folder, which has to exist before the shell can open
  // log.txt in it.
  const std::string config =
      install_.dir_.Write("prometheus/prometheus.yml",
                          "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: kxfssvc\n"
                          "    static_configs:\n      - targets: ['127.0.0.1:" +
                              std::to_string(service_->port()) + "']\n");
  // The server is left running in the background and its output goes to the log, so stdout holds
  // nothing but the pid from `echo $!`. That is the pid of `timeout`, which passes a SIGTERM on to
  // prometheus.
  const testing::ProgramRun started = testing::RunCommand(
      "timeout 120 prometheus --config.file='" + config + "' --storage.tsdb.path='" + folder +
      "/data' --web.listen-address=127.0.0.1:" + std::to_string(port) + " >'" + folder +
      "/log.txt' 2>&1 & echo $!");
  const pid_t pid = static_cast<pid_t>(std::stol(started.out));
  // Ended, and waited for (up to 20 s), before its folder is removed.
  struct Stop {
    // As a destructor this runs however the test's body is left, and before the fixture removes
    // the folder the server writes to.
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      // Signal 0 sends nothing and just tells whether the process exists. The shell started it, so
      // it is no child of the test and waitpid could not wait for it.
      for (int tries = 0; tries < 200 && ::kill(pid, 0) == 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  } stop{pid};

  const web::ScanClient prometheus("127.0.0.1", port, 10000);
  // Gives the first value of the result as text, or "" while there is no answer or no sample yet,
  // so that the loop below can simply ask again. The expression is percent-encoded because it
  // holds braces and quotes.
  const auto query = [&](const std::string& expression) -> std::string {
    try {
      const web::HttpReply reply =
          prometheus.Get("/api/v1/query?query=" + web::PercentEncode(expression));
      // {"status":"success","data":{"resultType":"vector","result":[{"metric":{},
      //  "value":[1799030900.1,"4"]}]}}
      const size_t value = reply.body.find("\"value\":[");
      if (value == std::string::npos) return "";
      // Finds the comma and quote after the time, then takes what lies before the next quote: of
      // [1799030900.1,"4"] that is 4.
      const size_t open = reply.body.find(",\"", value);
      return reply.body.substr(open + 2, reply.body.find('"', open + 2) - open - 2);
    } catch (const std::exception&) {
      return "";  // not listening yet
    }
  };
  // Four scans: asscan clean and EICAR, avscan listed, the EICAR stream.
  std::string scans, detections;
  // Waits a minute or more if need be, since the server has to start and scrape first, yet stays
  // within the 120 s that `timeout` grants it. The values are compared as text, as the API returns
  // them.
  for (int tries = 0; tries < 600 && (scans != "4" || detections != "2"); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scans = query("sum(kxfssvc_scans_total)");
    detections = query("kxfssvc_detections_total{product=\"EICAR-Test-File\"}");
  }
  EXPECT_EQ(scans, "4") << testing::RunCommand("cat '" + folder + "/log.txt'").out;
  EXPECT_EQ(detections, "2");
  // Needs no waiting: the sample came with the same scrapes as the scan counts found above.
  EXPECT_EQ(query("kxfssvc_rule_lines"), "2");
}

}  // namespace
}  // namespace kx
