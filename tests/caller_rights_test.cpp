// Callers' rights end to end: the service (run as root, so that it can read
// everything) asked over loopback and over its local socket by unprivileged
// users (setpriv), each of whom must learn nothing about a file it could not
// open itself, and get the same answer as root about one it could.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_handle.h"
#include "tests/support/program_run.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/test_installation.h"
#include "web/scan_client.h"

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
    if (RunCommand("command -v setpriv && command -v setfacl && command -v curl").exit_code != 0) {
      GTEST_SKIP() << "needs setpriv, setfacl (acl) and curl";
    }
    if (!OthersReachTheBuild()) GTEST_SKIP() << "other users cannot reach the build folder";
    // The installation's folder is root's alone; the callers need to reach
    // the samples in it.
    fs::permissions(install_.dir_.path(), fs::perms(0755));
    socket_ = install_.dir_.path() + "/svc.sock";
    service_ = std::make_unique<testing::ServiceProcess>(
        install_.WriteSettings("local_socket = " + socket_ + "\n" + extra_settings_),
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

  testing::Installation install_;
  std::string extra_settings_;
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
