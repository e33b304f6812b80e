// The service program under load, over loopback: many clients at once
// mixing every command, and idle connections in every place beside a fresh
// client. Request counts are fixed, every wait is bounded.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "digests/ascii.h"
#include "digests/digests.h"
#include "platform/socket.h"
#include "tests/support/service_process.h"
#include "tests/test_installation.h"
#include "web/constants.h"
#include "web/local_integrity.h"
#include "web/scan_client.h"

namespace kx {
namespace {

using testing::Installation;
using testing::kLasshCode;
using testing::SanitizerWaitFactor;

// Collects what went wrong on the client threads; keeps the first few
// messages in full.
class Failures {
 public:
  void Add(std::string message) {
    std::lock_guard lock(mutex_);
    ++count_;
    if (messages_.size() < 10) messages_.push_back(std::move(message));
  }
  int count() const { return count_; }
  std::string Text() const {
    std::string text;
    for (const auto& m : messages_) text += m + "\n";
    return text;
  }

 private:
  mutable std::mutex mutex_;
  int count_ = 0;                      // guarded by mutex_
  std::vector<std::string> messages_;  // guarded by mutex_
};

std::string HeaderValue(const web::HttpReply& reply, std::string_view name) {
  for (const std::string& header : reply.headers) {
    if (header.size() > name.size() + 1 && header.starts_with(name) && header[name.size()] == ':') {
      return header.substr(name.size() + 2);
    }
  }
  return "";
}

// What a reply must be. Command replies end with "scantook=" and whole
// seconds, which depend on how long the machine took.
struct Expected {
  std::string target;
  std::string body;  // without the scantook line
  bool scantook = true;
};

// Whether every line of a "/log" body is "[yyyy-mm-dd hh:nn:ss] text".
bool WellFormedLog(std::string_view body) {
  static const std::regex stamp("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] ");
  while (!body.empty()) {
    const size_t end = body.find("\r\n");
    if (end == std::string_view::npos) return false;
    const std::string line(body.substr(0, end));
    // The stamp is matched alone: std::regex recurses per character and
    // would overflow the stack on a long page.
    if (line.size() <= 22 || !std::regex_match(line.substr(0, 22), stamp) ||
        line.find_first_of("\r\n") != std::string::npos) {
      return false;
    }
    body.remove_prefix(end + 2);
  }
  return true;
}

// Checks one reply; "" when it is right, else what is wrong.
std::string Verify(const Expected& want, const web::HttpReply& reply) {
  if (reply.status != 200) return "status " + std::to_string(reply.status);
  if (HeaderValue(reply, "Content-length") != std::to_string(reply.body.size())) {
    return "Content-length " + HeaderValue(reply, "Content-length") + " for a body of " +
           std::to_string(reply.body.size()) + " bytes";
  }
  if (want.target == "/log") return WellFormedLog(reply.body) ? "" : "malformed log: " + reply.body;
  std::string body = reply.body;
  if (want.scantook) {
    // "scantook=" and whole seconds, which depend on how long the machine
    // took.
    const size_t at = body.rfind("scantook=");
    if (at == std::string::npos || !body.ends_with("\r\n") ||
        body.find_first_not_of("0123456789", at + 9) != body.size() - 2 ||
        at + 9 == body.size() - 2) {
      return "no scantook line: " + body;
    }
    body.resize(at);
  }
  return body == want.body ? "" : "body " + reply.body;
}

TEST(ServiceLoad, SixtyFourClientsMixingEveryCommandGetWellFormedRightReplies) {
  Installation install;
  testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt");
  ASSERT_NE(service.port(), 0) << service.Stderr();

  const std::string detect = install.detect_;
  const std::string stats = "files=2\r\nproducts=1\r\nlasshes=1\r\n";
  const std::string empty_startup =
      digests::AsciiUpper(digests::DigestToHex(digests::DigestStringMD5("YWL0H")));
  const std::string host_rule_id =
      digests::CRC32OfStringHex("HostRedirect:RDIRule#\"*.evil.test\",\"\",killlocal");
  const std::vector<Expected> cases = {
      {"/", stats, false},
      {"/stats", stats, false},
      {"/log", "", false},
      {"/integrity-local", web::IntegrityDigest(testing::kProductId, "KXFSSvc"), false},
      {"/avscan?filename=" + install.listed_,
       "result=0\r\nstatus=whitelisted\r\nfilename=" + install.listed_ + "\r\n"},
      {"/avscan?filename=" + detect, "filename=" + detect + "\r\n"},
      {"/asscan?filename=" + detect,
       "result=1\r\nstatus=infected\r\nproduct=Test.Product\r\ndescription=<$FILE_DATA>\r\n"
       "category=\r\nruleid=00012345\r\nlevel=full\r\nfilename=" +
           detect + "\r\n"},
      {"/asscan?filename=" + install.clean_,
       "result=0\r\nstatus=clean\r\nfilename=" + install.clean_ + "\r\n"},
      {"/asscan?filename=" + install.dir_.path() + "/samples/none.bin", "result=-1\r\n"},
      {"/hostscan?host=ads.EVIL.test&ip=127.0.0.1",
       "result=1\r\nstatus=infected\r\nhost=ads.EVIL.test\r\nip=127.0.0.1\r\n"
       "product=Test.Product\r\ndescription=Redirected Host\r\ncategory=\r\nruleid=" +
           host_rule_id + "\r\n"},
      {"/hostscan?host=good.test&ip=10.0.0.1",
       "result=0\r\nhost=good.test\r\nip=10.0.0.1\r\nstatus=clean\r\n"},
      {"/lasshstatus?lassh=" + std::string(kLasshCode),
       "lassh=" + std::string(kLasshCode) + "\r\nstatus=B\r\n"},
      {"/lasshcalc?type=startup", "lassh=" + empty_startup + "\r\n"},
      {"/nothing", "result=-1\r\nstatus=file not found\r\n"},
  };

  constexpr int kClients = 64;
  constexpr int kRequestsPerClient = 40;
  Failures failures;
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const web::ScanClient client("127.0.0.1", service.port(), 1000 * SanitizerWaitFactor());
      for (int i = 0; i < kRequestsPerClient; ++i) {
        // Each client walks the table from its own place, so every command
        // runs beside every other.
        const Expected& want = cases[(c * 5 + i) % cases.size()];
        try {
          const std::string wrong = Verify(want, client.Get(want.target));
          if (wrong.empty()) {
            ++served;
          } else {
            failures.Add(want.target + ": " + wrong);
          }
        } catch (const std::exception& e) {
          failures.Add(want.target + ": " + e.what());
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.count(), 0) << failures.Text();
  EXPECT_EQ(served.load(), kClients * kRequestsPerClient);
  EXPECT_EQ(service.Wait(0), -1) << "the service ended: " << service.Stderr();
}

// Lets this process and the service it starts (which inherits the limit)
// hold `wanted` descriptors, as far as the hard limit allows.
void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, wanted) << "the hard descriptor limit is too low for this test";
}

// Idle connections in every place used to make each new client fail.
TEST(ServiceLoad, FreshClientGetsStatsWhileIdleConnectionsHoldEveryPlace) {
  constexpr int kIdle = web::kDefaultMaxConnections;  // the service's default cap
  RaiseDescriptorLimit(kIdle + 256);  // each side holds one descriptor per connection
  Installation install;
  testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt");
  ASSERT_NE(service.port(), 0) << service.Stderr();

  // Half say nothing at all, half stop in the middle of the request line.
  std::vector<platform::Socket> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(platform::Socket::NewTcp());
    idle.back().Connect("127.0.0.1", service.port());
    ASSERT_EQ(idle.back().LastError(), 0) << "connection " << i;
    if (i % 2 == 1) idle.back().Send("GET /sta");
  }

  // Answered, not reset: the fault was a fresh client turned away. The wait
  // is generous because the service has just started a thread for each idle
  // connection, and tests share the machine.
  const web::ScanClient fresh("127.0.0.1", service.port(), 10000 * SanitizerWaitFactor());
  EXPECT_EQ(fresh.Get("/stats").body, "files=2\r\nproducts=1\r\nlasshes=1\r\n");

  // One idle connection, the one that had waited longest, made room and was
  // closed without reply; every other one kept its place and is answered.
  // On a busy machine the service may not have taken the last idle ones
  // from the backlog before the fresh client came; then the fresh one was
  // served in a free place and nobody had to give way.
  for (int i = 0; i < kIdle; ++i) {
    idle[i].Send(i % 2 == 1 ? "ts HTTP/1.0\r\n\r\n" : "GET /stats HTTP/1.0\r\n\r\n");
  }
  int answered = 0;
  int closed = 0;
  for (int i = 0; i < kIdle; ++i) {
    std::string reply;
    char buffer[4096];
    while (size_t got = idle[i].Receive(buffer, sizeof buffer, 10000 * SanitizerWaitFactor())) {
      reply.append(buffer, got);
    }
    if (reply.ends_with("\r\n\r\nfiles=2\r\nproducts=1\r\nlasshes=1\r\n")) ++answered;
    if (reply.empty() && idle[i].LastError() == ECONNRESET) ++closed;
  }
  EXPECT_EQ(answered + closed, kIdle);
  EXPECT_LE(closed, 1);
}

// The service's resident memory, from /proc.
size_t ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) / 1024;
  }
  return 0;
}

TEST(ServiceLoad, MemoryOfConcurrentBatchesIsReturnedWhenTheServiceIdles) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators keep memory their own way";
#endif
  constexpr int kBatches = 16;
  constexpr int kPaths = 50000;
  Installation install;
  testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt");
  ASSERT_NE(service.port(), 0) << service.Stderr();
  const size_t before = ResidentMiB(service.pid());
  std::string body;
  for (int i = 0; i < kPaths; ++i) {
    body += (i % 2 == 0 ? install.clean_ : install.listed_) + std::string(1, '\0');
  }
  std::atomic<int> complete{0};
  std::vector<std::thread> clients;
  for (int b = 0; b < kBatches; ++b) {
    clients.emplace_back([&] {
      platform::Socket socket = platform::Socket::NewTcp();
      socket.Connect("127.0.0.1", service.port());
      socket.Send("POST /asscan-batch HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n" + body);
      std::string reply;
      char buffer[65536];
      while (size_t got = socket.Receive(buffer, sizeof buffer, 60000)) reply.append(buffer, got);
      if (std::count(reply.begin(), reply.end(), '\n') > kPaths) ++complete;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(complete.load(), kBatches);
  // glibc once kept about 35 MiB of this load in its arenas for good.
  // Returned within a few seconds of the last connection's end.
  size_t after = ResidentMiB(service.pid());
  for (int i = 0; i < 100 && after > before + 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = ResidentMiB(service.pid());
  }
  EXPECT_LE(after, before + 20) << "before the load " << before << " MiB";
}

}  // namespace
}  // namespace kx
