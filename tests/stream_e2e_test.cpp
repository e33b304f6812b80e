// asscanstream end to end: the service with the real check library answers
// for bytes sent as the request body exactly as asscan answers for a file
// holding them, within its limit.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "archives/test_archive_writer.h"
#include "platform/socket.h"
#include "tests/support/program_run.h"
#include "tests/support/real_check_rules.h"
#include "tests/support/service_process.h"
#include "tests/test_installation.h"
#include "web/scan_client.h"
#include "web/scan_protocol.h"

namespace kx {
namespace {

using archives::testing::kEicar;
using archives::testing::WriteTestArchive;

constexpr char kMarker[] = "KX-STREAM-TEST-MARKER";

// The reply body with its scantook value written as 0.
std::string WithoutTime(std::string body) {
  const size_t at = body.rfind("scantook=");
  if (at != std::string::npos) {
    const size_t end = body.find("\r\n", at);
    body.replace(at, end == std::string::npos ? std::string::npos : end - at, "scantook=0");
  }
  return body;
}

// The test installation with two rules for the real check library (EICAR by
// its size and MD5; a text by a content search in files up to 1000 bytes)
// and a whitelist that lists one zip.
class StreamScan : public ::testing::Test {
 protected:
  void SetUp() override {
    listed_ = testing::WriteRealCheckRules(install_.home_, kMarker, testing::TestKeys(),
                                           testing::kWhitelistKey);
  }

  void Start(const std::string& service_extra = "") {
    const std::string config =
        install_.WriteSettings(service_extra, true, testing::BuildDir() + "/advcheck.so");
    service_ = std::make_unique<testing::ServiceProcess>(
        config, install_.dir_.path() + "/stderr" + std::to_string(++started_) + ".txt");
    ASSERT_NE(service_->port(), 0) << service_->Stderr();
  }

  web::ScanClient Client() const { return web::ScanClient("127.0.0.1", service_->port(), 60000); }

  // The stream scan of `bytes`, with or without Content-Length.
  web::HttpReply Stream(const std::string& name, const std::string& bytes,
                        bool with_length = true) const {
    size_t at = 0;
    return Client().Post(
        "/asscanstream" + (name.empty() ? "" : "?filename=" + web::PercentEncode(name)),
        with_length ? std::optional<uint64_t>(bytes.size()) : std::nullopt,
        [&](char* buffer, size_t capacity) {
          const size_t n = std::min(capacity, bytes.size() - at);
          bytes.copy(buffer, n, at);
          at += n;
          return n;
        });
  }

  // Sends raw bytes (closing the sending side after them when asked) and
  // returns the status line and body of the reply.
  std::string Raw(const std::string& request, bool half_close) const {
    platform::Socket socket = platform::Socket::NewTcp();
    socket.Connect("127.0.0.1", service_->port());
    socket.Send(request);
    if (half_close) socket.ShutdownSend();
    std::string reply;
    char buffer[4096];
    while (size_t got = socket.Receive(buffer, sizeof buffer, 60000)) reply.append(buffer, got);
    const size_t head_end = reply.find("\r\n\r\n");
    return reply.substr(0, reply.find("\r\n")) + " " +
           WithoutTime(head_end == std::string::npos ? "" : reply.substr(head_end + 4));
  }

  testing::Installation install_;
  std::unique_ptr<testing::ServiceProcess> service_;
  std::string listed_;
  int started_ = 0;
};

TEST_F(StreamScan, SameVerdictsAsAsscanForTheSameBytes) {
  Start("\n[archives]\nextensions = zip\n");
  const struct {
    std::string name, bytes, verdict;  // verdict: the reply's first line and status
  } cases[] = {
      {"eicar.com", kEicar, "result=1\r\nstatus=infected\r\nproduct=EICAR-Test-File"},
      {"marker.txt", std::string("x ") + kMarker,
       "result=1\r\nstatus=infected\r\nproduct=Test.Marker"},
      // The same bytes past the rule's size: the size rule holds them clean.
      {"big-marker.txt", std::string(1000, ' ') + kMarker, "result=0\r\nstatus=clean"},
      {"clean.txt", "just text\n", "result=0\r\nstatus=clean"},
      {"listed.zip", listed_, "result=0\r\nstatus=whitelisted"},
      {"docs.zip", WriteTestArchive("zip", "", {{"a.txt", "a"}, {"docs/eicar.com", kEicar}}),
       "result=1\r\nstatus=infected\r\nproduct=EICAR-Test-File"},
      {"empty", "", "result=0\r\nstatus=clean"},
      // A bare compressed file's member is named after the stream.
      {"eicar.com.gz", WriteTestArchive("raw", "gzip", {{"data", kEicar}}),
       "result=1\r\nstatus=infected\r\nproduct=EICAR-Test-File"},
      // Past the first 32 KiB, where the service has decided whether to hold
      // the bytes: an image known by its descriptor there, an archive by its
      // first bytes, and a file it need not hold at all.
      {"image.iso", WriteTestArchive("iso9660", "", {{"eicar.com", kEicar}}),
       "result=1\r\nstatus=infected\r\nproduct=EICAR-Test-File"},
      {"large.zip",
       WriteTestArchive("zip", "", {{"pad.txt", std::string(100000, 'p')}, {"eicar.com", kEicar}}),
       "result=1\r\nstatus=infected\r\nproduct=EICAR-Test-File"},
      {"large.txt", std::string(100000, 'x'), "result=0\r\nstatus=clean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = install_.dir_.Write("samples/" + c.name, c.bytes);
    const std::string by_path = WithoutTime(Client().Get("/asscan?filename=" + path).body);
    EXPECT_TRUE(by_path.starts_with(c.verdict)) << by_path;
    for (bool with_length : {true, false}) {
      const web::HttpReply reply = Stream(path, c.bytes, with_length);
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(WithoutTime(reply.body), by_path) << "with length: " << with_length;
    }
  }
  // Without a name, the placeholder stands in the reply and "/log".
  EXPECT_EQ(WithoutTime(Stream("", "just text\n").body),
            "result=0\r\nstatus=clean\r\nfilename=(stream)\r\nscantook=0\r\n");
  Stream("", kEicar);
  EXPECT_NE(Client().Get("/log").body.find("] Infected: (stream) (EICAR-Test-File [00E1CA00])"),
            std::string::npos);
}

TEST_F(StreamScan, BodiesAtAndBeyondTheLimitAndCutShort) {
  Start("stream_max_bytes = 100");
  const std::string over =
      "result=-1\r\nstatus=unreadable\r\nfilename=x\r\nreason=stream over 100 bytes, the limit "
      "of [service] stream_max_bytes\r\nscantook=0\r\n";
  const std::string clean = "result=0\r\nstatus=clean\r\nfilename=x\r\nscantook=0\r\n";
  const std::string head = "POST /asscanstream?filename=x HTTP/1.0\r\n";
  const struct {
    std::string request;
    bool half_close;
    std::string reply;
  } cases[] = {
      {head + "Content-Length: 100\r\n\r\n" + std::string(100, 'a'), false,
       "HTTP/1.0 200 " + clean},
      {head + "\r\n" + std::string(100, 'a'), true, "HTTP/1.0 200 " + clean},
      // Refused on the announcement alone: the client need not send a byte.
      {head + "Content-Length: 101\r\n\r\n", false, "HTTP/1.0 413 " + over},
      {head + "\r\n" + std::string(101, 'a'), true, "HTTP/1.0 413 " + over},
      {head + "Content-Length: 10\r\n\r\nabc", true,
       "HTTP/1.0 400 result=-1\r\nstatus=unreadable\r\nfilename=x\r\nreason=stream cut short "
       "after 3 of 10 bytes\r\nscantook=0\r\n"},
      // Bytes past the announced length are not scanned: EICAR alone is.
      {head + "Content-Length: 68\r\n\r\n" + kEicar + "trailing", false,
       "HTTP/1.0 200 result=1\r\nstatus=infected\r\nproduct=EICAR-Test-File\r\n"},
      {head + "Content-Length: 0\r\n\r\n", false, "HTTP/1.0 200 " + clean},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    const std::string reply = Raw(c.request, c.half_close);
    EXPECT_TRUE(reply.starts_with(c.reply)) << reply;
  }
  // A client sending a body far over the limit gets the refusal too.
  const web::HttpReply refused = Stream("x", std::string(8 << 20, 'a'));
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(WithoutTime(refused.body), over);
  // The other requests are as they were: a GET body still has its 1 MiB cap.
  EXPECT_EQ(Client().Get("/stats").status, 200);
}

TEST_F(StreamScan, KxtoolSendsFilesAndStandardInput) {
  Start("stream_max_bytes = 1000");
  const std::string eicar = install_.dir_.Write("samples/eicar.com", kEicar);
  const std::string clean = install_.dir_.Write("samples/clean.txt", "just text\n");
  const std::string big = install_.dir_.Write("samples/big.bin", std::string(1001, 'b'));
  const std::string port = " --port " + std::to_string(service_->port());

  testing::ProgramRun run =
      testing::RunKxtool("scan" + port + " asscan --stream '" + eicar + "' '" + clean + "'");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.out.find(eicar + ": infected EICAR-Test-File [00E1CA00], level full"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(clean + ": clean"), std::string::npos) << run.out;

  run = testing::RunKxtool("scan" + port + " asscan --stream -", "", kEicar);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.out.find("-: infected EICAR-Test-File"), std::string::npos) << run.out;
  run = testing::RunKxtool("scan" + port + " asscan --stream -", "", "just text\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("-: clean"), std::string::npos) << run.out;

  // Over the limit: an error, with the service's reason; the others are
  // still scanned.
  run = testing::RunKxtool("scan" + port + " asscan --stream '" + big + "' '" + clean + "'");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.out.find(big + ": unreadable (stream over 1000 bytes, the limit of [service] "
                               "stream_max_bytes)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(clean + ": clean"), std::string::npos) << run.out;
  run = testing::RunKxtool("scan" + port + " asscan --stream -", "", std::string(1001, 'b'));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.out.find("-: unreadable (stream over 1000 bytes"), std::string::npos) << run.out;
}

TEST_F(StreamScan, ManyStreamsAtOnce) {
  Start();
  constexpr int kClients = 12;
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      const std::string bytes = i % 2 ? std::string(kEicar) : std::string(300000 + i, 'c');
      replies[i] = Stream("s" + std::to_string(i), bytes, i % 3 != 0).body;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(replies[i].starts_with(i % 2 ? "result=1\r\nstatus=infected\r\nproduct=EICAR"
                                             : "result=0\r\nstatus=clean\r\nfilename=s"))
        << replies[i];
  }
}

}  // namespace
}  // namespace kx
