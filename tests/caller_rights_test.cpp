// Callers' rights end to end: the service (run as root, so that it can read
// everything) asked over loopback and over its local socket by unprivileged
// users (setpriv), each of whom must learn nothing about a file it could not
// open itself, and get the same answer as root about one it could.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_handle.h"
#include "platform/file_system.h"
#include "platform/peer_credentials.h"
#include "rules/brxIncludeFile.h"
#include "rules/vnqkFileScan.h"
#include "tests/support/fake_clock.h"
#include "tests/support/program_run.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/test_installation.h"
#include "web/scan_client.h"
#include "web/vnqkFileScanWebThread.h"

namespace kx {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::RunCommand;

// System users every Debian system has: daemon's primary group is daemon
// (gid 1), nobody is in no group but nogroup.
constexpr char kMember[] = "daemon";
constexpr char kStranger[] = "nobody";
constexpr gid_t kMemberGroup = 1;

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// The user nobody and its group on every Debian system.
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNogroupGid = 65534;

// In a child process (only async-signal-safe calls and no allocation: the
// test process has threads):
// becomes nobody, with no other group.
bool BecomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNogroupGid, kNogroupGid, kNogroupGid) == 0 &&
         ::setresuid(kNobodyUid, kNobodyUid, kNobodyUid) == 0;
}

// The exit status of the child `pid`, -1 when it did not exit.
int WaitForChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Where a client connects: loopback TCP or the local socket.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;

  static Endpoint Tcp(uint16_t port) {
    Endpoint e;
    auto* in = reinterpret_cast<sockaddr_in*>(&e.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    e.length = sizeof(sockaddr_in);
    return e;
  }
  static Endpoint Local(const std::string& path) {
    Endpoint e;
    auto* un = reinterpret_cast<sockaddr_un*>(&e.address);
    un->sun_family = AF_UNIX;
    std::strncpy(un->sun_path, path.c_str(), sizeof un->sun_path - 1);
    e.length = sizeof(sockaddr_un);
    return e;
  }
  int Connect() const {
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
};

bool SendAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// As nobody, sends each request of `requests` on a connection of its own
// and closes it at once without reading a byte (shut down first for every
// other one). Returns the child's exit status: 0 when all were sent.
int SendAndCloseAsNobody(const Endpoint& to, const std::vector<std::string>& requests) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (!BecomeNobody()) ::_exit(2);
    for (size_t i = 0; i < requests.size(); ++i) {
      const int fd = to.Connect();
      if (fd < 0 || !SendAll(fd, requests[i])) ::_exit(3);
      if (i % 2 == 1) ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    ::_exit(0);
  }
  return WaitForChild(child);
}

std::string AsUser(const std::string& user, const std::string& command) {
  const std::string group = user == kMember ? "daemon" : "nogroup";
  return "setpriv --reuid=" + user + " --regid=" + group + " --init-groups " + command;
}

// Whether the other users can run the built programs at all: a checkout
// below a private home folder keeps them out, and the test cannot run.
bool OthersReachTheBuild() {
  const std::string programs = Quoted(testing::BuildDir() + "/kxtool") + " -a -x " +
                               Quoted(testing::BuildDir() + "/KXFSSvc");
  return RunCommand(AsUser(kStranger, "test -x " + programs)).exit_code == 0 &&
         RunCommand(AsUser(kMember, "test -x " + programs)).exit_code == 0;
}

class CallerRightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask as other users";
    if (!with_service_) return;
    if (RunCommand("command -v setpriv && command -v setfacl && command -v curl").exit_code != 0) {
      GTEST_SKIP() << "needs setpriv, setfacl (acl) and curl";
    }
    if (!OthersReachTheBuild()) GTEST_SKIP() << "other users cannot reach the build folder";
    // The installation's folder is root's alone; the callers need to reach
    // the samples in it.
    fs::permissions(install_.dir_.path(), fs::perms(0755));
    socket_ = install_.dir_.path() + "/svc.sock";
    service_ = std::make_unique<testing::ServiceProcess>(
        install_.WriteSettings("local_socket = " + socket_ + "\n" + extra_settings_, true,
                               check_library_),
        install_.dir_.path() + "/stderr.txt");
    ASSERT_NE(service_->port(), 0) << service_->Stderr();
  }

  std::string Url(const std::string& command, const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(service_->port()) +
           web::ScanClient::FileCommand(command, path);
  }
  // The reply body for `user`, over loopback TCP.
  std::string Ask(const std::string& user, const std::string& path,
                  const std::string& command = "asscan") const {
    const ProgramRun run =
        RunCommand(AsUser(user, "curl -sS --max-time 60 " + Quoted(Url(command, path))));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return run.out;
  }
  std::string AskAsRoot(const std::string& path, const std::string& command = "asscan") const {
    return web::ScanClient("127.0.0.1", service_->port(), 60000)
        .Get(web::ScanClient::FileCommand(command, path))
        .body;
  }
  std::string Sample(const std::string& name, const std::string& content, mode_t mode) const {
    const std::string path = install_.dir_.Write("samples/" + name, content);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  // The "/log" lines that hold `word`, waited for (bounded) until there
  // are at least `count`.
  std::vector<std::string> LogLinesWith(const std::string& word, size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(30 * testing::SanitizerWaitFactor());
    for (;;) {
      const std::string log =
          web::ScanClient("127.0.0.1", service_->port(), 60000).Get("/log").body;
      std::vector<std::string> lines;
      for (size_t at = 0; at < log.size();) {
        const size_t end = std::min(log.find('\n', at), log.size());
        const std::string line = log.substr(at, end - at);
        if (line.find(word) != std::string::npos) lines.push_back(line);
        at = end + 1;
      }
      if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  testing::Installation install_;
  std::string extra_settings_;
  std::string check_library_;  // empty: the stand-in
  bool with_service_ = true;
  std::string socket_;
  std::unique_ptr<testing::ServiceProcess> service_;
};

TEST_F(CallerRightsTest, ACallerLearnsNothingOfAFileItCannotOpen) {
  // Whitelisted by its content: an answer that would tell it exists.
  const std::string listed_content = "a system file";
  const std::string root_only = Sample("root-only.txt", listed_content, 0600);
  const std::string in_closed = install_.dir_.Write("closed/listed.txt", listed_content);
  fs::permissions(install_.dir_.path() + "/closed", fs::perms(0700));
  const std::string group_file = Sample("group.txt", listed_content, 0640);
  ASSERT_EQ(::chown(group_file.c_str(), 0, kMemberGroup), 0);
  const std::string granted = Sample("granted.txt", listed_content, 0600);
  ASSERT_EQ(RunCommand("setfacl -m u:nobody:r " + Quoted(granted)).exit_code, 0);
  const std::string link = install_.dir_.path() + "/samples/link-to-root-only";
  fs::create_symlink(root_only, link);
  const std::string missing = install_.dir_.path() + "/samples/none.bin";

  const std::string not_found = AskAsRoot(missing);
  ASSERT_EQ(not_found, "result=-1\r\nscantook=0\r\n");
  struct Case {
    std::string path;
    std::string user;
    bool sees;
  } cases[] = {
      {root_only, kStranger, false},
      {in_closed, kStranger, false},
      {link, kStranger, false},
      {group_file, kMember, true},
      {group_file, kStranger, false},
      {granted, kStranger, true},
      {granted, kMember, false},
      {missing, kStranger, false},
      // What it can read it sees as root does: detected by a rule that
      // tests the file's path, suspicious, clean and whitelisted.
      {install_.detect_, kStranger, true},
      {install_.suspicious_, kStranger, true},
      {install_.clean_, kStranger, true},
      {install_.listed_, kStranger, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " as " + c.user);
    const std::string as_root = AskAsRoot(c.path);
    if (c.path != missing) {
      EXPECT_NE(as_root, not_found);  // root sees everything
    }
    EXPECT_EQ(Ask(c.user, c.path), c.sees ? as_root : not_found);
  }
  EXPECT_EQ(Ask(kStranger, root_only, "avscan"), not_found);
  EXPECT_NE(AskAsRoot(root_only, "avscan"), not_found);
}

TEST_F(CallerRightsTest, TheLocalSocketTakesTheCallersOwnDescriptor) {
  const std::string root_only = Sample("root-only.txt", "a system file", 0600);
  const std::string kxtool = Quoted(testing::BuildDir() + "/kxtool");
  const auto scan_fd = [&](const std::string& user, const std::string& path) {
    return RunCommand(AsUser(
        user, kxtool + " scan --fd --socket " + Quoted(socket_) + " asscan " + Quoted(path)));
  };
  // What the caller can open is scanned as root's path scan sees it.
  ProgramRun run = scan_fd(kStranger, install_.listed_);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find(install_.listed_ + ": whitelisted"), std::string::npos) << run.out;
  run = scan_fd(kStranger, install_.clean_);
  EXPECT_NE(run.out.find(install_.clean_ + ": clean"), std::string::npos) << run.out;
  // What it cannot open never reaches the service.
  run = scan_fd(kStranger, root_only);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.out.find(root_only + ": unreadable (Permission denied)"), std::string::npos)
      << run.out;
  // A name over the local socket is checked as over TCP, by the peer's
  // credentials.
  run = RunCommand(AsUser(kStranger, "curl -sS --max-time 60 --unix-socket " + Quoted(socket_) +
                                         " " + Quoted(Url("asscan", root_only))));
  EXPECT_EQ(run.out, "result=-1\r\nscantook=0\r\n") << run.err;

  // Descriptors that prove no right to read the bytes are refused.
  const web::ScanClient local = web::ScanClient::Local(socket_, 60000);
  const auto unreadable = [&](const std::string& reason) {
    return "result=-1\r\nstatus=unreadable\r\nfilename=x\r\nreason=" + reason +
           "\r\nscantook=0\r\n";
  };
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const platform::FileHandle read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  EXPECT_EQ(local.GetWithDescriptor("/asscan?filename=x", read_end.get()).body,
            unreadable("not a regular file"));
  for (const int flags : {O_PATH, O_WRONLY}) {
    const platform::FileHandle file(::open(root_only.c_str(), flags | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    EXPECT_EQ(local.GetWithDescriptor("/asscan?filename=x", file.get()).body,
              unreadable("descriptor not open for reading"));
  }

  // The socket file goes with the service.
  service_->Signal(SIGTERM);
  EXPECT_EQ(service_->Wait(30000 * testing::SanitizerWaitFactor()), 0);
  EXPECT_FALSE(fs::exists(socket_));
}

TEST_F(CallerRightsTest, ACallerThatClosesEarlyIsNeverTakenForRoot) {
  // Only root may read the file a rule detects: an answer about it, or its
  // "/log" line, would be one the caller had no right to.
  ASSERT_EQ(::chmod(install_.detect_.c_str(), 0600), 0);
  const std::string get =
      "GET " + web::ScanClient::FileCommand("asscan", install_.detect_) + " HTTP/1.0\r\n\r\n";
  const std::string batch_body = install_.detect_ + std::string(1, '\0');
  const std::string batch =
      "POST /asscan-batch HTTP/1.0\r\nContent-Length: " + std::to_string(batch_body.size()) +
      "\r\n\r\n" + batch_body;
  constexpr int kEach = 40;
  for (const Endpoint& to : {Endpoint::Tcp(service_->port()), Endpoint::Local(socket_)}) {
    for (const std::string& request : {get, batch}) {
      EXPECT_EQ(SendAndCloseAsNobody(to, std::vector<std::string>(kEach, request)), 0);
    }
  }
  // Root's own question comes after all of them, and its line is the only
  // one there may be.
  EXPECT_NE(AskAsRoot(install_.detect_).find("status=infected"), std::string::npos);
  std::vector<std::string> infected = LogLinesWith("Infected:", 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300 * testing::SanitizerWaitFactor()));
  infected = LogLinesWith("Infected:", 1);
  ASSERT_FALSE(infected.empty());
  EXPECT_EQ(infected.size(), 1u) << infected.back();
}

// The real check library, and a rule that searches the content of files
// of one size.
class CallerContentCheckTest : public CallerRightsTest {
 protected:
  static constexpr size_t kSize = 256 * 1024;
  static constexpr char kMarker[] = "ROOT-ONLY-MARKER";

  CallerContentCheckTest() {
    check_library_ = testing::BuildDir() + "/advcheck.so";
    rules::WriteContainerFile(
        install_.home_ + "Includes/main.rdi",
        {":: Test.RootOnly", "0x00000BBB:File:\"Marker\",\"<$WINDIR>\\marker.txt\",\"filesize=" +
                                 std::to_string(kSize) + ",textinstream=" + kMarker + "\""},
        testing::TestKeys());
  }
};

TEST_F(CallerContentCheckTest, ALinkSwappedDuringAContentCheckNeverLeaks) {
  std::string secret = kMarker;
  secret.resize(kSize, 's');
  const std::string root_only = Sample("root-only.txt", secret, 0600);
  EXPECT_NE(AskAsRoot(root_only).find("status=infected"), std::string::npos);
  // The caller's own folder, file and link.
  const std::string mine = install_.dir_.MakeDir("mine");
  ASSERT_EQ(::chown(mine.c_str(), kNobodyUid, kNogroupGid), 0);
  const std::string own = install_.dir_.Write("mine/own.txt", std::string(kSize, 'o'));
  ASSERT_EQ(::chown(own.c_str(), kNobodyUid, kNogroupGid), 0);
  const std::string link = mine + "/link";
  const std::string spare = mine + "/spare";
  ASSERT_EQ(::symlink(own.c_str(), link.c_str()), 0);

  // As nobody: the link turns between its own file and the root-only one,
  // as fast as it can, until it is stopped (or after a bounded count).
  const pid_t swapper = ::fork();
  if (swapper == 0) {
    if (!BecomeNobody()) ::_exit(2);
    for (long i = 0; i < 50'000'000; ++i) {
      ::unlink(spare.c_str());
      if (::symlink(i % 2 ? own.c_str() : root_only.c_str(), spare.c_str()) != 0 ||
          ::rename(spare.c_str(), link.c_str()) != 0) {
        ::_exit(3);
      }
    }
    ::_exit(0);
  }
  // As nobody, meanwhile: asks about the link; the kernel, asked first,
  // says the root-only file is closed to it. Exit status: 1 when an answer
  // told of the root-only file, 4 when the kernel let it open that file.
  const Endpoint to = Endpoint::Tcp(service_->port());
  const std::string request =
      "GET " + web::ScanClient::FileCommand("asscan", link) + " HTTP/1.0\r\n\r\n";
  static constexpr char kInfected[] = "status=infected";
  const pid_t asker = ::fork();
  if (asker == 0) {
    if (!BecomeNobody()) ::_exit(2);
    const int probe = ::open(root_only.c_str(), O_RDONLY | O_CLOEXEC);
    if (probe >= 0 || errno != EACCES) ::_exit(4);
    static char reply[64 * 1024];
    for (int i = 0; i < 600; ++i) {
      const int fd = to.Connect();
      if (fd < 0 || !SendAll(fd, request)) ::_exit(3);
      size_t got = 0;
      ssize_t n;
      while (got < sizeof reply && (n = ::recv(fd, reply + got, sizeof reply - got, 0)) > 0) {
        got += static_cast<size_t>(n);
      }
      ::close(fd);
      if (::memmem(reply, got, kInfected, sizeof kInfected - 1) != nullptr) ::_exit(1);
    }
    ::_exit(0);
  }
  const int asked = WaitForChild(asker);
  ::kill(swapper, SIGKILL);
  WaitForChild(swapper);
  EXPECT_EQ(asked, 0);
  // Root's own line is the only one about the file.
  EXPECT_EQ(LogLinesWith("Infected:", 1).size(), 1u);
}

// The host's files, with every path the service looks at or opens through
// them written down.
class RecordingFiles final : public platform::FileSystem {
 public:
  std::string NativePath(std::string_view path) const override { return host_->NativePath(path); }
  std::optional<platform::FileStat> Stat(std::string_view path) const override {
    Note(path);
    return host_->Stat(path);
  }
  std::vector<platform::DirEntry> ListDirectory(std::string_view folder) const override {
    Note(folder);
    return host_->ListDirectory(folder);
  }
  int AppendToFile(const std::string& native_path, std::string_view bytes) const override {
    Note(native_path);
    return host_->AppendToFile(native_path, bytes);
  }
  int StatFile(const std::string& native_path, digests::FileInfo& info) const override {
    Note(native_path);
    return host_->StatFile(native_path, info);
  }
  std::unique_ptr<digests::SequentialFile> OpenSequential(const std::string& native_path,
                                                          int& error) const override {
    Note(native_path);
    return host_->OpenSequential(native_path, error);
  }
  std::vector<std::string> Seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void Note(std::string_view path) const {
    std::lock_guard lock(mutex_);
    seen_.emplace_back(path);
  }
  const std::unique_ptr<platform::FileSystem> host_ = platform::NewNativeFileSystem();
  mutable std::mutex mutex_;
  mutable std::vector<std::string> seen_;
};

class NobodyPeers final : public platform::PeerCredentials {
 public:
  std::optional<platform::Caller> CallerOf(int) const override {
    return platform::Caller{kNobodyUid, {kNogroupGid}};
  }
};

TEST(CallerWalk, ANameInAFolderTheCallerCannotSearchCostsWhatAMissingOneDoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to ask the kernel as another user";
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  dir.MakeDir("Includes");
  const std::string closed = dir.MakeDir("closed");
  const std::string there = dir.Write("closed/there.txt", "a system file");
  const std::string missing = closed + "/missing.txt";
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  // The kernel answers both alike.
  const pid_t child = ::fork();
  if (child == 0) {
    if (!BecomeNobody()) ::_exit(2);
    for (const std::string* path : {&there, &missing}) {
      if (::open(path->c_str(), O_RDONLY | O_CLOEXEC) >= 0 || errno != EACCES) ::_exit(1);
    }
    ::_exit(0);
  }
  ASSERT_EQ(WaitForChild(child), 0);

  RecordingFiles files;
  testing::FakeClock clock;
  rules::FileCheckerOptions options;
  options.rule_mask = dir.path() + "/Includes/*.rdi";
  options.write_counter = [](std::string_view, int32_t) {};
  options.expand_path = [](std::string_view text) { return std::string(text); };
  auto checker = std::make_unique<rules::TVornakFileChecker>(
      files, clock, testing::TestKeys(), std::string(16, 'k'), std::move(options));
  web::ServerOptions server;
  server.port = 0;
  server.peer_credentials = std::make_shared<NobodyPeers>();
  auto daemon = web::StartServer(std::make_unique<web::TFileScanHTTPDaemon>(
      std::move(server), std::move(checker), web::ScanServiceOptions(), clock));
  const uint16_t port = daemon->WaitForListening();
  ASSERT_NE(port, 0);
  const web::ScanClient client("127.0.0.1", port, 60000);
  for (const std::string& path : {there, missing, closed + "/sub/there.txt"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(client.Get(web::ScanClient::FileCommand("asscan", path)).body,
              "result=-1\r\nscantook=0\r\n");
  }
  // The caller's walk stopped at the folder, as the kernel's does: nothing
  // in it was looked up for the service either.
  for (const std::string& seen : files.Seen()) {
    EXPECT_NE(seen.rfind(closed + "/", 0), 0u) << seen;
  }
}

// The service as the unit runs it: a user of its own whose one right beyond
// an ordinary user's is reading any file.
class ServiceUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
    if (RunCommand("command -v setpriv && command -v curl").exit_code != 0) {
      GTEST_SKIP() << "needs setpriv and curl";
    }
    if (!OthersReachTheBuild()) GTEST_SKIP() << "other users cannot reach the build folder";
    fs::permissions(install_.dir_.path(), fs::perms(0755));
    service_ = std::make_unique<testing::ServiceProcess>(
        install_.WriteSettings(""), install_.dir_.path() + "/stderr.txt", false,
        std::vector<std::string>{"setpriv", std::string("--reuid=") + kMember, "--regid=daemon",
                                 "--init-groups", "--inh-caps=-all,+dac_read_search",
                                 "--ambient-caps=+dac_read_search"});
    ASSERT_NE(service_->port(), 0) << service_->Stderr();
  }

  std::string Ask(const std::string& user, const std::string& path) const {
    const std::string url = "http://127.0.0.1:" + std::to_string(service_->port()) +
                            web::ScanClient::FileCommand("asscan", path);
    return RunCommand(AsUser(user, "curl -sS --max-time 60 " + Quoted(url))).out;
  }

  testing::Installation install_;
  std::unique_ptr<testing::ServiceProcess> service_;
};

TEST_F(ServiceUserTest, ItsOwnUserAndRootSeeWhatOnlyRootCanRead) {
  const std::string root_only = install_.dir_.Write("samples/root-only.txt", "a system file");
  ASSERT_EQ(::chmod(root_only.c_str(), 0600), 0);
  const std::string as_root = web::ScanClient("127.0.0.1", service_->port(), 60000)
                                  .Get(web::ScanClient::FileCommand("asscan", root_only))
                                  .body;
  EXPECT_NE(as_root.find("status=whitelisted"), std::string::npos) << as_root;
  EXPECT_EQ(Ask(kMember, root_only), as_root);
  EXPECT_EQ(Ask(kStranger, root_only), "result=-1\r\nscantook=0\r\n");
}

class CallerCheckOffTest : public CallerRightsTest {
 protected:
  CallerCheckOffTest() { extra_settings_ = "caller_check = false\n"; }
};

TEST_F(CallerCheckOffTest, EveryCallerSeesWhatTheServiceSees) {
  const std::string root_only = Sample("root-only.txt", "a system file", 0600);
  EXPECT_EQ(Ask(kStranger, root_only), AskAsRoot(root_only));
  EXPECT_NE(AskAsRoot(root_only).find("status=whitelisted"), std::string::npos);
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

TEST(LocalSocketSetting, AFileInTheWayStopsTheStartWithOneLine) {
  testing::Installation install;
  const std::string in_the_way = install.dir_.Write("not-a-socket", "keep me");
  const ProgramRun run =
      RunCommand(Quoted(testing::BuildDir() + "/KXFSSvc") + " --config " +
                 Quoted(install.WriteSettings("local_socket = " + in_the_way + "\n")));
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("cannot listen on the local socket " + in_the_way +
                         ": another file has that name; remove it or choose another "
                         "[service] local_socket"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(install.dir_.Read("not-a-socket"), "keep me");
}

}  // namespace
}  // namespace kx
