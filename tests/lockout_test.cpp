// The service program against work without an end and clients that hold
// on: a scan of an endless file, a client that goes away while its scan
// runs, the descriptor limit, and how soon an idle service stops. Every
// wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tests/support/program_run.h"
#include "tests/support/service_process.h"
#include "tests/test_installation.h"
#include "web/scan_client.h"

namespace kx {
namespace {

using namespace std::chrono_literals;
using testing::Installation;
using testing::SanitizerWaitFactor;

// A sparse file of a tebibyte: read whole it takes minutes.
std::string EndlessFile(const Installation& install) {
  const std::string path = install.dir_.path() + "/endless.bin";
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return "";
  const bool made = ::ftruncate(::fileno(file), off_t{1} << 40) == 0;
  std::fclose(file);
  return made ? path : "";
}

std::string LogPage(uint16_t port) {
  return web::ScanClient("127.0.0.1", port, 10000).Get("/log").body;
}

// The line of one sample in "/metrics", or empty.
std::string MetricsLine(uint16_t port, const std::string& sample) {
  const std::string text = web::ScanClient("127.0.0.1", port, 10000).Get("/metrics").body;
  const size_t at = text.find("\n" + sample + " ");
  return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// A scan of a file without end ran until the service stopped; it ends at
// its time limit, and says so, and kxtool counts it as an error.
TEST(ServiceLockouts, ScanOfAnEndlessFileRanWithoutEnd) {
  Installation install;
  const std::string endless = EndlessFile(install);
  if (endless.empty()) GTEST_SKIP() << "this file system holds no sparse file of 1 TiB";
  const std::string config = install.WriteSettings("scan_time_limit = 1\n");
  testing::ServiceProcess service(config, install.dir_.path() + "/stderr.txt");
  ASSERT_NE(service.port(), 0) << service.Stderr();

  const auto started = std::chrono::steady_clock::now();
  const web::HttpReply reply = web::ScanClient("127.0.0.1", service.port(), 60000)
                                   .Get(web::ScanClient::FileCommand("asscan", endless));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s * SanitizerWaitFactor());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.substr(0, reply.body.rfind("scantook=")),
            "result=-1\r\nstatus=timeout\r\nfilename=" + endless +
                "\r\nreason=scan time limit of 1 s reached ([service] scan_time_limit)\r\n");
  EXPECT_NE(LogPage(service.port()).find("Not scanned: " + endless + " (scan time limit"),
            std::string::npos);
  EXPECT_EQ(MetricsLine(service.port(), R"(kxfssvc_scans_stopped_total{reason="time_limit"})"),
            R"(kxfssvc_scans_stopped_total{reason="time_limit"} 1)");

  const testing::ProgramRun run =
      testing::RunKxtool("--config '" + config + "' scan --port " + std::to_string(service.port()) +
                         " asscan '" + endless + "'");
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_NE(run.out.find(endless + ": error (scan time limit of 1 s reached"), std::string::npos)
      << run.out;
}

// A single scan ran on after its client had gone, and enough of them kept
// every core busy and every thread taken: it ends when its client goes.
TEST(ServiceLockouts, ScanRanOnAfterItsClientWent) {
  Installation install;
  const std::string endless = EndlessFile(install);
  if (endless.empty()) GTEST_SKIP() << "this file system holds no sparse file of 1 TiB";
  testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt");
  ASSERT_NE(service.port(), 0) << service.Stderr();
  for (int i = 0; i < 3; ++i) {
    platform::Socket socket = platform::Socket::NewTcp();
    socket.Connect("127.0.0.1", service.port());
    ASSERT_EQ(socket.LastError(), 0);
    socket.Send("GET " + web::ScanClient::FileCommand("asscan", endless) + " HTTP/1.0\r\n\r\n");
    std::this_thread::sleep_for(200ms);  // the scan is under way
  }                                      // each client closes its connection
  const auto limit = std::chrono::steady_clock::now() + 10s * SanitizerWaitFactor();
  size_t ended = 0;
  while (std::chrono::steady_clock::now() < limit) {
    const std::string log = LogPage(service.port());
    ended = 0;
    for (size_t at = 0; (at = log.find("(the client went away)", at)) != std::string::npos; ++at) {
      ++ended;
    }
    if (ended == 3) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ended, 3u);
  EXPECT_EQ(MetricsLine(service.port(), R"(kxfssvc_scans_stopped_total{reason="client_gone"})"),
            R"(kxfssvc_scans_stopped_total{reason="client_gone"} 3)");
}

// The soft limit of "Max open files" in /proc/PID/limits; 0 when unread.
uint64_t SoftDescriptorLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) return std::stoull(line.substr(26));
  }
  return 0;
}

// Under a soft limit of a few hundred descriptors, silent connections took
// them all and fresh clients were never accepted. The soft limit rises to
// the hard one; what remains too small for max_connections serves fewer
// at once, with a warning, and fresh clients are answered.
TEST(ServiceLockouts, DescriptorLimitLeftFreshClientsUnanswered) {
  Installation install;
  {
    testing::ServiceProcess raised(install.config_, install.dir_.path() + "/raised.txt", false,
                                   {"prlimit", "--nofile=256:4096", "--"});
    ASSERT_NE(raised.port(), 0) << raised.Stderr();
    EXPECT_EQ(SoftDescriptorLimit(raised.pid()), 4096u);
    EXPECT_EQ(raised.Stderr().find("max_connections"), std::string::npos) << raised.Stderr();
  }
  testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt", false,
                                  {"prlimit", "--nofile=256:256", "--"});
  ASSERT_NE(service.port(), 0) << service.Stderr();
  EXPECT_NE(service.Stderr().find("[service] max_connections 512 needs 1600 descriptors, the "
                                  "limit is 256: serving 64 at once"),
            std::string::npos)
      << service.Stderr();
  std::vector<platform::Socket> silent;
  for (int i = 0; i < 150; ++i) {
    silent.push_back(platform::Socket::NewTcp());
    silent.back().Connect("127.0.0.1", service.port());
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(web::ScanClient("127.0.0.1", service.port(), 10000).Get("/stats").status, 200);
}

// An idle service took up to two seconds to stop after SIGTERM.
TEST(ServiceLockouts, IdleServiceWasSlowToStop) {
  Installation install;
  testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt");
  ASSERT_NE(service.port(), 0) << service.Stderr();
  std::this_thread::sleep_for(300ms);
  const auto started = std::chrono::steady_clock::now();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms * SanitizerWaitFactor());
}

}  // namespace
}  // namespace kx
