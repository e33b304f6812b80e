// The service program end to end: a generated installation, the real binary
// on a free loopback port, the scan protocol byte for byte, the controls.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "digests/ascii.h"
#include "digests/digests.h"
#include "digests/hex.h"
#include "lassh/brxLassh.h"
#include "lassh/brxLasshCalc.h"
#include "platform/file_system.h"
#include "platform/socket.h"
#include "rules/brxHashTree.h"
#include "rules/brxIncludeFile.h"
#include "tests/support/program_run.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/test_installation.h"
#include "web/local_integrity.h"
#include "web/scan_client.h"

namespace kx {
namespace {

using std::chrono::milliseconds;

using testing::Installation;
using testing::kLasshCode;
using testing::kProductId;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<testing::ServiceProcess>(install_.config_,
                                                         install_.dir_.path() + "/stderr.txt");
    ASSERT_NE(service_->port(), 0) << service_->Stderr();
  }

  web::HttpReply Get(const std::string& target) const {
    return web::ScanClient("127.0.0.1", service_->port(), 20000).Get(target);
  }
  std::string Body(const std::string& target) const { return Get(target).body; }

  // Sends raw bytes and returns everything the service answers.
  std::string Raw(const std::string& request) const {
    platform::Socket socket = platform::Socket::NewTcp();
    socket.Connect("127.0.0.1", service_->port());
    socket.Send(request);
    std::string reply;
    char buffer[4096];
    while (size_t got = socket.Receive(buffer, sizeof buffer, 10000)) reply.append(buffer, got);
    return reply;
  }

  Installation install_;
  std::unique_ptr<testing::ServiceProcess> service_;
};

TEST_F(ServiceTest, CommandTableByteForByte) {
  const std::string& detect = install_.detect_;
  const std::string missing = install_.dir_.path() + "/samples/none.bin";
  const std::string crc = digests::CRC32OfStringHex(
      "File:RDIRule#" + install_.suspicious_line_.substr(std::string("File:").size()));
  const std::string empty_startup =
      digests::AsciiUpper(digests::DigestToHex(digests::DigestStringMD5("YWL0H")));
  const struct {
    std::string target;
    std::string body;
  } cases[] = {
      {"/", "files=2\r\nproducts=1\r\nlasshes=1\r\n"},
      {"/stats", "files=2\r\nproducts=1\r\nlasshes=1\r\n"},
      {"/stats?x", "result=-1\r\nstatus=file not found\r\nscantook=0\r\n"},
      {"/avscan?filename=" + missing, "result=-1\r\nscantook=0\r\n"},
      {"/avscan?filename=" + install_.listed_,
       "result=0\r\nstatus=whitelisted\r\nfilename=" + install_.listed_ + "\r\nscantook=0\r\n"},
      {"/avscan?filename=" + detect, "filename=" + detect + "\r\nscantook=0\r\n"},
      {"/asscan?filename=" + missing, "result=-1\r\nscantook=0\r\n"},
      {"/asscan?filename=" + install_.listed_,
       "result=0\r\nstatus=whitelisted\r\nfilename=" + install_.listed_ + "\r\nscantook=0\r\n"},
      {"/asscan?filename=" + detect,
       "result=1\r\nstatus=infected\r\nproduct=Test.Product\r\ndescription=<$FILE_DATA>\r\n"
       "category=\r\nruleid=00012345\r\nlevel=full\r\nfilename=" +
           detect + "\r\nscantook=0\r\n"},
      {"/asscan?filename=" + install_.suspicious_,
       "result=1\r\nstatus=infected\r\nproduct=Test.Product\r\ndescription=<$FILE_DATA>\r\n"
       "category=\r\nruleid=" +
           crc + "\r\nlevel=suspicious\r\nfilename=" + install_.suspicious_ + "\r\nscantook=0\r\n"},
      {"/asscan?filename=" + install_.clean_,
       "result=0\r\nstatus=clean\r\nfilename=" + install_.clean_ + "\r\nscantook=0\r\n"},
      {"/hostscan?host=ads.EVIL.test&ip=127.0.0.1",
       "result=1\r\nstatus=infected\r\nhost=ads.EVIL.test\r\nip=127.0.0.1\r\n"
       "product=Test.Product\r\ndescription=Redirected Host\r\ncategory=\r\nruleid=" +
           digests::CRC32OfStringHex("HostRedirect:RDIRule#\"*.evil.test\",\"\",killlocal") +
           "\r\nscantook=0\r\n"},
      {"/hostscan?host=good.test&ip=10.0.0.1",
       "result=0\r\nhost=good.test\r\nip=10.0.0.1\r\nstatus=clean\r\nscantook=0\r\n"},
      {"/lasshstatus?lassh=" + std::string(kLasshCode),
       "lassh=" + std::string(kLasshCode) + "\r\nstatus=B\r\nscantook=0\r\n"},
      {"/lasshstatus?lassh=0123456789abcdef0123456789abcdef",
       "lassh=0123456789abcdef0123456789abcdef\r\nstatus=B\r\nscantook=0\r\n"},
      {"/lasshstatus?lassh=", "lassh=\r\nstatus=?\r\nscantook=0\r\n"},
      {"/lasshcalc?type=startup", "lassh=" + empty_startup + "\r\nscantook=0\r\n"},
      {"/lasshcalc?type=Startup", "lassh=\r\nscantook=0\r\n"},
      {"/ASSCAN?filename=" + detect, "result=-1\r\nstatus=file not found\r\nscantook=0\r\n"},
      {"/nothing", "result=-1\r\nstatus=file not found\r\nscantook=0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = Get(c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
    ASSERT_FALSE(reply.headers.empty());
    EXPECT_EQ(reply.headers[0], "Content-type: text/plain");
  }
  const std::string log = Body("/log");
  EXPECT_NE(log.find("] Infected: " + detect + " (Test.Product [00012345])\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("] Infected: ads.EVIL.test = 127.0.0.1 (Test.Product ["), std::string::npos);
}

TEST_F(ServiceTest, DecodingEscapingAndMethods) {
  // Separators written as escapes, in either case, are decoded before the
  // existence test.
  std::string upper = install_.detect_, lower = install_.detect_;
  for (std::string* s : {&upper, &lower}) {
    size_t at;
    while ((at = s->find('/')) != std::string::npos) s->replace(at, 1, s == &upper ? "%2F" : "%2f");
  }
  EXPECT_NE(Body("/asscan?filename=" + upper).find("result=1\r\n"), std::string::npos);
  EXPECT_NE(Body("/asscan?filename=" + lower).find("result=1\r\n"), std::string::npos);
  // A value cannot add lines of its own to the reply.
  EXPECT_EQ(Body("/hostscan?host=a%0D%0Aresult=1&ip=1.2.3.4"),
            "result=0\r\nhost=a%0D%0Aresult=1\r\nip=1.2.3.4\r\nstatus=clean\r\nscantook=0\r\n");
  // Another method gets an empty reply; POST is served like GET.
  const std::string put = Raw("PUT /stats HTTP/1.0\r\n\r\n");
  EXPECT_EQ(put.substr(0, 17), "HTTP/1.0 200\r\nCon");
  EXPECT_NE(put.find("Content-length: 0\r\n"), std::string::npos);
  EXPECT_EQ(put.substr(put.size() - 4), "\r\n\r\n");
  const std::string post = Raw("POST /stats HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(post.find("\r\n\r\nfiles=2\r\n"), std::string::npos);
}

// Found by fuzzing the request reader: a URI of control characters alone is
// empty once trimmed, and taking its first character off used to throw, so
// the client got status 500 instead of the unknown-command reply.
TEST_F(ServiceTest, UriOfControlCharactersAloneIsAnUnknownCommand) {
  for (const std::string request : {"GET \x01 HTTP/1.0\r\n\r\n", "GET \x7F\x1F\r\n"}) {
    SCOPED_TRACE(request);
    const std::string reply = Raw(request);
    EXPECT_EQ(reply.substr(0, 13), "HTTP/1.0 200\r");
    EXPECT_TRUE(reply.ends_with("\r\nresult=-1\r\nstatus=file not found\r\nscantook=0\r\n"))
        << reply;
  }
}

TEST_F(ServiceTest, IntegrityDigestOfTheMachineValue) {
  EXPECT_EQ(Body("/integrity-local"), web::IntegrityDigest(kProductId, "KXFSSvc"));
}

// One request stalled every client: the check library ran under the scan
// lock, so a scan of a huge file held every other scan for as long as the
// library hashed it (32 s for 8 GiB), and a shutdown waited for it (83 s).
// Now neither a scan whose file the service is digesting nor one the check
// library is busy with delays another client's scan, and SIGTERM cuts both
// short: the process ends within a few seconds, and neither gets a verdict.
TEST_F(ServiceTest, LongScansStallNoOtherClientAndEndPromptlyOnSigterm) {
  const std::string huge = install_.dir_.Write("samples/huge.bin", "");
  ASSERT_EQ(::truncate(huge.c_str(), int64_t{64} << 30), 0);  // sparse: costs no disk
  const std::string stall = install_.dir_.Write("samples/stall-md5.bin", "stall");
  auto long_scan = [&](const std::string& path) {
    return std::async(std::launch::async, [this, path]() -> std::optional<web::HttpReply> {
      try {
        return web::ScanClient("127.0.0.1", service_->port(), 120000)
            .Get(web::ScanClient::FileCommand("asscan", path));
      } catch (const std::exception&) {
        return std::nullopt;  // closed without a reply: no verdict either
      }
    });
  };
  auto digesting = long_scan(huge);
  auto checking = long_scan(stall);
  std::this_thread::sleep_for(milliseconds(500));

  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Body("/asscan?filename=" + install_.clean_),
              "result=0\r\nstatus=clean\r\nfilename=" + install_.clean_ + "\r\nscantook=0\r\n");
    EXPECT_NE(Body("/asscan?filename=" + install_.detect_).find("result=1\r\n"), std::string::npos);
  }
  EXPECT_EQ(Body("/lasshstatus?lassh=" + std::string(kLasshCode)).substr(0, 6), "lassh=");
  ASSERT_EQ(digesting.wait_for(milliseconds(0)), std::future_status::timeout);
  ASSERT_EQ(checking.wait_for(milliseconds(0)), std::future_status::timeout);

  const auto t0 = std::chrono::steady_clock::now();
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(5000 * testing::SanitizerWaitFactor()), 0) << service_->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - t0,
            std::chrono::seconds(5 * testing::SanitizerWaitFactor()));
  for (auto* scan : {&digesting, &checking}) {
    const std::optional<web::HttpReply> reply = scan->get();
    if (reply) {
      EXPECT_EQ(reply->body.find("status="), std::string::npos) << reply->body;
      EXPECT_EQ(reply->body.find("result="), std::string::npos) << reply->body;
    }
  }
}

// A check library that ignores the cancel cannot keep a stopping service
// past the service manager's patience: the service exits anyway, code 0.
TEST_F(ServiceTest, ShutdownHeldUpByACheckEndsAtTheBackstop) {
  const std::string hang = install_.dir_.Write("samples/hang-md5.bin", "hang");
  auto scan = std::async(std::launch::async, [&] {
    try {
      return web::ScanClient("127.0.0.1", service_->port(), 120000)
          .Get(web::ScanClient::FileCommand("asscan", hang))
          .body;
    } catch (const std::exception&) {
      return std::string();
    }
  });
  std::this_thread::sleep_for(milliseconds(500));
  service_->Signal(SIGTERM);
  // 10 s of backstop, well inside the unit's 30 s.
  EXPECT_EQ(service_->Wait(20000), 0) << service_->Stderr();
  EXPECT_NE(service_->Stderr().find("connections still busy 10 s after the shutdown began"),
            std::string::npos)
      << service_->Stderr();
  EXPECT_EQ(scan.get().find("status="), std::string::npos);
}

// An installation beside the generated one's rules: a rule file "extra.rdi"
// with one rule per sample, each detecting the file whose host path is its
// parameter list (the stand-in library's rule), in this order; rule i has
// the identity 0x00E0000i.
void WriteExtraRules(const Installation& install, const std::vector<std::string>& parameters) {
  std::vector<std::string> lines = {":: Extra.Product"};
  for (size_t i = 0; i < parameters.size(); ++i) {
    lines.push_back("0x00E0000" + std::to_string(i) + ":File:\"<$FILE_DATA>\",\"*\",\"" +
                    parameters[i] + "\"");
  }
  rules::WriteContainerFile(install.home_ + "Includes/extra.rdi", lines, testing::TestKeys());
}

// A path-variable token in a scanned name hid the file: the name existed as
// given, but the rule search expanded "<$WINDIR>" and tested another file
// (none), so EICAR in "e<$WINDIR>.com" scanned clean. The file found under
// the name is the one checked; a name that names no file as given is not
// found, whatever its variables would stand for.
TEST(ServiceFiles, PathVariableTokenInAScannedNameHidesNoFile) {
  Installation install;
  const std::string in_name = install.dir_.Write("samples/ev/md5-e<$WINDIR>.com", "x");
  const std::string in_folder = install.dir_.Write("samples/ev/<$SYSDIR>/md5-x.com", "x");
  const std::string windows = install.dir_.Write("drive_c/Windows/md5-windir.com", "x");
  WriteExtraRules(install, {in_name, in_folder, windows});
  testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt");
  ASSERT_NE(service.port(), 0) << service.Stderr();
  const web::ScanClient client("127.0.0.1", service.port(), 20000);
  const struct {
    std::string requested;
    std::string ruleid;
  } cases[] = {
      {in_name, "00E00000"},
      {in_folder, "00E00001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    const std::string body = client.Get(web::ScanClient::FileCommand("asscan", c.requested)).body;
    EXPECT_NE(body.find("result=1\r\nstatus=infected\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("ruleid=" + c.ruleid + "\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("filename=" + c.requested + "\r\n"), std::string::npos) << body;
  }
  // Names no file as given: not found, as the protocol has always answered.
  const std::string body =
      client.Get(web::ScanClient::FileCommand("asscan", "<$WINDIR>\\md5-windir.com")).body;
  EXPECT_EQ(body.substr(0, body.find("scantook=")), "result=-1\r\n") << body;
}

// A file of 2^32 + N bytes was digested over its first N bytes only (a copy
// of a listed file grown sparse answered "whitelisted" in 20 ms) and took
// the rules of size N. The whole file is digested and sized.
TEST(ServiceFiles, FileOfFourGibibytesOrMoreIsDigestedAndSizedWhole) {
  Installation install;
  // Its first 13 bytes are those of the listed sample.
  const std::string big = install.dir_.Write("samples/md5-big.bin", "a system file");
  ASSERT_EQ(::truncate(big.c_str(), (int64_t{1} << 32) + 13), 0);  // sparse: costs no disk
  WriteExtraRules(install, {"filesize=13," + big, "filesize>=1000," + big});
  testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt");
  ASSERT_NE(service.port(), 0) << service.Stderr();
  const web::ScanClient client("127.0.0.1", service.port(),
                               240000 * testing::SanitizerWaitFactor());
  const std::string body = client.Get(web::ScanClient::FileCommand("asscan", big)).body;
  EXPECT_NE(body.find("result=1\r\nstatus=infected\r\nproduct=Extra.Product\r\n"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find("ruleid=00E00001\r\n"), std::string::npos) << body;
}

// Unreadable input was whitelisted or clean: a pipe, a device or a file the
// service may not read digested as empty, which a whitelist holding an
// empty file's digest then listed. Now such a path gets the unreadable
// reply, whatever the whitelists and rules hold.
TEST(ServiceFiles, UnreadableInputGetsTheUnreadableReply) {
  Installation install;
  rules::WriteHashTreeFile(
      install.home_ + "Includes/PosOS.rds",
      {digests::DigestStringMD5("a system file"), digests::DigestStringMD5("")},
      digests::HexPairsToBytes(testing::kWhitelistKey, false));
  const std::string fifo = install.dir_.path() + "/samples/md5-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = install.dir_.path() + "/samples/md5-socket";
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the socket file stays
  }
  const std::string locked = install.dir_.Write("samples/md5-locked.com", "detect me");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  WriteExtraRules(install, {fifo, socket_path, locked, "/dev/zero"});
  testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt",
                                  /*honour_file_modes=*/true);
  ASSERT_NE(service.port(), 0) << service.Stderr();
  const bool locked_out = service.Stderr().find("could not drop") == std::string::npos;
  const web::ScanClient client("127.0.0.1", service.port(), 20000);
  const struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {fifo, "not a regular file"},
      {socket_path, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {locked, "Permission denied"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"asscan", "avscan"}) {
      SCOPED_TRACE(std::string(command) + " " + c.path);
      if (c.path == locked && !locked_out) {
        std::cout << "the service could not be kept from reading a file of mode 000: "
                     "that case is skipped\n";
        continue;
      }
      EXPECT_EQ(client.Get(web::ScanClient::FileCommand(command, c.path)).body,
                "result=-1\r\nstatus=unreadable\r\nfilename=" + c.path + "\r\nreason=" + c.reason +
                    "\r\nscantook=0\r\n");
    }
  }
  // The empty file's digest is listed, and an empty file is whitelisted.
  const std::string empty = install.dir_.Write("samples/empty.txt", "");
  EXPECT_NE(
      client.Get(web::ScanClient::FileCommand("asscan", empty)).body.find("status=whitelisted"),
      std::string::npos);
  // A folder is not an existing file.
  EXPECT_EQ(
      client.Get(web::ScanClient::FileCommand("asscan", install.dir_.path() + "/samples")).body,
      "result=-1\r\nscantook=0\r\n");
}

// /proc/cpuinfo states a size of 0: with the empty file's MD5 listed, a
// digest taken at the size's word whitelisted it. Asked twice, since a
// digest of it must not be remembered either.
TEST(ServiceFiles, KernelFilesOfSizeZeroAreNotTheEmptyFile) {
  if (::access("/proc/cpuinfo", R_OK) != 0) GTEST_SKIP() << "no /proc/cpuinfo";
  Installation install;
  rules::WriteHashTreeFile(install.home_ + "Includes/PosOS.rds", {digests::DigestStringMD5("")},
                           digests::HexPairsToBytes(testing::kWhitelistKey, false));
  testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt");
  ASSERT_NE(service.port(), 0) << service.Stderr();
  const web::ScanClient client("127.0.0.1", service.port(), 20000);
  const std::string empty = install.dir_.Write("samples/empty.txt", "");
  EXPECT_NE(
      client.Get(web::ScanClient::FileCommand("asscan", empty)).body.find("status=whitelisted"),
      std::string::npos);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(client.Get(web::ScanClient::FileCommand("asscan", "/proc/cpuinfo")).body,
              "result=0\r\nstatus=clean\r\nfilename=/proc/cpuinfo\r\nscantook=0\r\n");
  }
}

TEST_F(ServiceTest, PauseRefusesNewConnectionsUntilContinue) {
  service_->Signal(SIGUSR1);
  std::this_thread::sleep_for(milliseconds(400));
  auto paused = std::async(std::launch::async, [&] { return Body("/stats"); });
  EXPECT_EQ(paused.wait_for(milliseconds(600)), std::future_status::timeout);
  service_->Signal(SIGUSR2);
  ASSERT_EQ(paused.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(paused.get(), "files=2\r\nproducts=1\r\nlasshes=1\r\n");
}

TEST_F(ServiceTest, TerminateUnderLoadExitsCleanly) {
  std::atomic<bool> run{true};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      while (run) {
        try {
          Body("/asscan?filename=" + install_.detect_);
        } catch (const std::exception&) {
          // Refused once the listener is gone: expected.
        }
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(500));
  service_->Signal(SIGTERM);
  const int code = service_->Wait(10000);
  run = false;
  for (auto& t : clients) t.join();
  EXPECT_EQ(code, 0) << service_->Stderr();
}

TEST_F(ServiceTest, HangUpShutsDownCleanly) {
  // SIGHUP once killed the process on the spot (exit code 129).
  service_->Signal(SIGHUP);
  EXPECT_EQ(service_->Wait(10000), 0) << service_->Stderr();
}

// The service, started with `config` and its standard error in `stderr_path`,
// once it has blocked its control signals (from then on it takes them
// itself); its process id.
pid_t StartWithSignalsBlocked(const std::string& config, const std::string& stderr_path) {
  const std::string program = testing::BuildDir() + "/KXFSSvc";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execl(program.c_str(), program.c_str(), "--config", config.c_str(), nullptr);
    ::_exit(127);
  }
  // Until the exec the child shows the mask it inherited from this process,
  // which may hold these signals blocked already (a CI runner can): only the
  // service's own mask counts.
  const std::string exe = std::filesystem::canonical(program).string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) != exe) {
      std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("SigBlk:") &&
          (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0) {
        return pid;
      }
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  ADD_FAILURE() << "the service did not block its signals";
  return pid;
}

// Its exit code, or -1 when it died of a signal or did not end in time
// (it is killed then).
int WaitForExit(pid_t pid, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeout_ms);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServiceStartup, StopSignalDuringStartUpEndsTheProcess) {
  // The settings file is a named pipe nobody writes: start-up waits in it
  // for as long as the test likes, as it would on a slow load. The stop
  // signals were once held until start-up was over.
  testing::TempDir dir;
  const std::string fifo = dir.path() + "/KXFSSvc.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& [signal_number, name] :
       {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(name);
    const std::string err = dir.path() + "/stderr.txt";
    const pid_t pid = StartWithSignalsBlocked(fifo, err);
    ::kill(pid, signal_number);
    EXPECT_EQ(WaitForExit(pid, 10000 * testing::SanitizerWaitFactor()), 0);
    EXPECT_EQ(dir.Read("stderr.txt"),
              std::string("KXFSSvc: stopped during start-up (") + name + ")\n");
  }
}

TEST(ServiceStartup, RegistryNestedTooDeepIsReportedAndLeftAsItIs) {
  // 200,000 levels in 400 KB once grew the start past 3.4 GB.
  Installation install;
  std::string deep = "REGEDIT4\n[HKEY_LOCAL_MACHINE";
  for (int i = 0; i < 200000; ++i) deep += "\\K";
  deep += "]\n";
  const std::string path = install.dir_.Write("registry.reg", deep);
  testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt");
  EXPECT_NE(service.port(), 0);
  EXPECT_NE(service.Stderr().find("KXFSSvc: warning: " + path +
                                  ": line 2: a key is nested more than 512 levels deep"),
            std::string::npos)
      << service.Stderr();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10000), 0);
  EXPECT_EQ(install.dir_.Read("registry.reg"), deep);
}

TEST(ServiceStartup, FailedWritesOfTheRegistryAndTheLogFileAreToldOnce) {
  // A registry in a folder that is not there, a log file on a full device.
  Installation install;
  const std::string registry = install.dir_.path() + "/gone/registry.reg";
  const std::string config =
      install.WriteSettings("registry = " + registry + "\nlog_file = /dev/full");
  testing::ServiceProcess service(config, install.dir_.path() + "/stderr.txt");
  ASSERT_NE(service.port(), 0) << service.Stderr();
  const std::string page = web::ScanClient("127.0.0.1", service.port(), 20000).Get("/log").body;
  // More requests, more log lines that fail alike: told no more.
  web::ScanClient("127.0.0.1", service.port(), 20000).Get("/log");
  const std::string err = service.Stderr();
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string registry_line = "cannot write " + registry + ".tmp";
  const std::string log_line = "cannot write the log file /dev/full: No space left on device";
  EXPECT_EQ(count(err, "KXFSSvc: warning: " + registry_line), 1u) << err;
  EXPECT_EQ(count(err, "KXFSSvc: warning: " + log_line), 1u) << err;
  EXPECT_EQ(count(page, registry_line), 1u) << page;
  EXPECT_EQ(count(page, log_line), 1u) << page;
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10000), 0);
}

TEST(ServiceStartup, TemporaryFilesOfAKilledRegistrySaveAreRemoved) {
  Installation install;
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const std::string stale =
      install.dir_.Write("registry.reg.tmp" + std::to_string(ended) + "-77", "cut short");
  testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt");
  ASSERT_NE(service.port(), 0) << service.Stderr();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_NE(service.Stderr().find("KXFSSvc: removed " + stale +
                                  ", left by a registry save that was cut short"),
            std::string::npos)
      << service.Stderr();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10000), 0);
}

TEST(ServiceStartup, MissingKeysStopTheStartWithOneLine) {
  Installation install;
  const std::string config = install.WriteSettings("", /*with_keys=*/false);
  const testing::ProgramRun run =
      testing::RunCommand("'" + testing::BuildDir() + "/KXFSSvc' --config '" + config + "'");
  EXPECT_EQ(run.exit_code, 2);
  const std::string& text = run.err;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("[keys] container_key_table"), std::string::npos) << text;
}

TEST(ServiceStartup, BindFailureExitsWithOneLineOnStderr) {
  // 192.0.2.1 (TEST-NET-1) is no address of this host, unless the host lets
  // sockets bind addresses it does not have.
  if (std::ifstream("/proc/sys/net/ipv4/ip_nonlocal_bind").get() == '1') {
    GTEST_SKIP() << "this host lets sockets bind addresses it does not have";
  }
  Installation install;
  const std::string config = install.WriteSettings(
      "bind = 192.0.2.1\nlog_file = " + install.dir_.path() + "/KXUpdate.log");
  const testing::ProgramRun run =
      testing::RunCommand("'" + testing::BuildDir() + "/KXFSSvc' --config '" + config + "'");
  EXPECT_EQ(run.exit_code, 1);
  // Nothing but the error: the process ends before its summary line.
  EXPECT_EQ(run.err,
            "KXFSSvc: Error binding to interface: Cannot assign requested address! (192.0.2.1:0): "
            "choose another [service] bind address or port\n");
  EXPECT_NE(install.dir_.Read("KXUpdate.log").find("Cannot assign requested address!"),
            std::string::npos);
}

TEST(ServiceStartup, ConfigFolderIsNamedNotReportedAsAMissingKey) {
  testing::TempDir dir;
  const testing::ProgramRun run =
      testing::RunCommand("'" + testing::BuildDir() + "/KXFSSvc' --config '" + dir.path() + "'");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err,
            "KXFSSvc: settings file " + dir.path() + " is a folder; give the settings file\n");
}

TEST(ServiceStartup, PortInUseKeepsTheProcessRunning) {
  Installation install;
  platform::Socket taken = platform::Socket::NewTcp();
  taken.Bind("127.0.0.1", 0);
  taken.Listen();
  const std::string config =
      install.WriteSettings("port = " + std::to_string(taken.LocalPort()) +
                            "\nlog_file = " + install.dir_.path() + "/KXUpdate.log");
  testing::ServiceProcess service(config, install.dir_.path() + "/stderr.txt");
  EXPECT_EQ(service.port(), 0);
  EXPECT_EQ(service.Wait(300), -1);  // still running
  EXPECT_NE(
      install.dir_.Read("KXUpdate.log").find("Error binding to interface: Port already in use!"),
      std::string::npos);
  // Said on standard error too, with what to do.
  EXPECT_NE(service.Stderr().find("KXFSSvc: warning: Error binding to interface: Port already in "
                                  "use! (127.0.0.1:" +
                                  std::to_string(taken.LocalPort()) +
                                  "): choose another [service] port or stop the program using it"),
            std::string::npos)
      << service.Stderr();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(5000), 0);
}

}  // namespace
}  // namespace kx
