// On-access scanning end to end: the real service watching a tmpfs the test
// mounts (never a folder of the machine's own), opened by real programs.
// Needs root and a kernel that gives fanotify; skips where either is
// missing.
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "archives/test_archive_writer.h"
#include "platform/access_notifier.h"
#include "platform/error.h"
#include "tests/support/program_run.h"
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"
#include "tests/test_installation.h"
#include "web/scan_client.h"

extern char** environ;

namespace kx {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The standard antivirus test text, harmless in itself. The doubled backslash is a single one in
// the file, and tests compare what `cat` prints with this text byte for byte.
constexpr char kEicar[] = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// Serves as both user and group id: the demo settings exclude this user, and one test runs `cat`
// as it.
constexpr uint32_t kNobody = 65534;

// Why on-access scanning cannot be tested here; empty when it can.
std::string WhyNotTestable() {
  // Root is checked first. The probe then opens a notifier with `ask` set and drops it at once; a
  // FileError becomes the reason to skip, while any other exception would fail the test.
  if (::geteuid() != 0) return "needs root (fanotify and a tmpfs of its own)";
  try {
    platform::AccessNotifierOptions options;
    options.ask = true;
    platform::OpenAccessNotifier(options);
  } catch (const FileError& e) {
    return std::string("the kernel gives no fanotify here: ") + e.what();
  }
  return "";
}

// The errno of an execution of `path`, 0 when it ran (and exited 0).
int ExecError(const std::string& path) {
  // execl returns only when it fails, so the child's exit status is then the errno, which the
  // parent reads back. _exit keeps the child from running the test program's exit handlers and
  // flushing its buffers a second time. A child ended by a signal gives -1.
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    ::_exit(errno);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SetUp mounts the tmpfs but starts no service: the settings need the mount's path first, and some
// tests must write their files before the watch begins. Derived fixtures or tests call Start when
// they are ready.
class OnAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = WhyNotTestable();
    if (!why.empty()) GTEST_SKIP() << why;
    // Other users (the excluded one) reach the mount.
    ::chmod(dir_.path().c_str(), 0755);
    mount_ = dir_.MakeDir("mnt");
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=64m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << ErrnoText(errno);
    }
    // Set only once the mount has succeeded, so that TearDown, which also runs after a skip,
    // leaves alone what was never mounted.
    mounted_ = true;
  }
  void TearDown() override {
    // The service goes first, as it watches the mount. The unmount has to come before dir_ is
    // destroyed and its folder removed; MNT_DETACH lets it succeed even while something still has
    // a file open there.
    service_.reset();
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }

  // Makes at most one folder level: "many/f0" creates `many`, and for a plain name mkdir fails on
  // the existing mount, which is ignored. The stream is a temporary, so the file is closed before
  // chmod. While the service watches, this open and close are accesses like any other program's.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) {
    const std::string path = mount_ + "/" + name;
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  void Start(const std::string& config) {
    service_ = std::make_unique<testing::ServiceProcess>(config, dir_.path() + "/stderr.txt");
    ASSERT_NE(service_->port(), 0) << service_->Stderr();
    // Having a port is not enough: the service must also report the mode in `mode_`, which
    // therefore has to agree with the settings passed in.
    ASSERT_NE(service_->Stderr().find("on-access scanning in " + mode_ + " mode"),
              std::string::npos)
        << service_->Stderr();
  }
  std::string Get(const std::string& target) const {
    return web::ScanClient("127.0.0.1", service_->port(), 30000).Get(target).body;
  }
  // Waits until "/log" holds `text`.
  bool LogHas(const std::string& text) const {
    // The opener may go on before the log line can be read, so the log is asked for again and
    // again, for at most 10 s.
    const auto end = steady_clock::now() + std::chrono::seconds(10);
    while (steady_clock::now() < end) {
      if (Get("/log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  uint64_t StatusValue(const std::string& key) const {
    // The leading "0" lets an empty value read as 0, where std::stoull would throw; "12" becomes
    // "012", which is still 12 in base ten.
    return std::stoull(web::ReplyValue(web::ParseReplyLines(Get("/onaccess")), key).insert(0, "0"));
  }

  testing::TempDir dir_;
  std::string mount_;
  bool mounted_ = false;
  // Goes into the demo settings and is what Start looks for. A fixture for another mode sets it
  // before calling the base SetUp.
  std::string mode_ = "block";
  std::unique_ptr<testing::ServiceProcess> service_;
};

// The demo installation: the real check library, the EICAR rule.
class OnAccessDemoTest : public OnAccessTest {
 protected:
  void SetUp() override {
    OnAccessTest::SetUp();
    // GTEST_SKIP returns from the base SetUp alone, so without this check the demo would be
    // installed and a service started with no mount to watch.
    if (IsSkipped()) return;
    demo_ = dir_.path() + "/demo";
    const testing::ProgramRun install = testing::RunCommand(
        "'" + std::string(KX_SOURCE_DIR) + "/scripts/demo-installation' '" + demo_ + "' '" +
        testing::BuildDir() + "/kxtool' '" + testing::BuildDir() + "/advcheck.so' 0");
    ASSERT_EQ(install.exit_code, 0) << install.err;
    // Adds to the settings the script has just written. The temporary stream closes at the end of
    // the statement, so the text is on disk before Start has the service read it.
    std::ofstream(demo_ + "/KXFSSvc.conf", std::ios::app)
        << "\n[onaccess]\npaths = " << mount_ << "\nmode = " << mode_
        << "\nexclude = */excluded/*\n"
        << "exclude_users = " << kNobody << "\n";
    Start(demo_ + "/KXFSSvc.conf");
  }
  std::string demo_;
};

class OnAccessNotifyTest : public OnAccessDemoTest {
 protected:
  void SetUp() override {
    mode_ = "notify";
    OnAccessDemoTest::SetUp();
  }
};

TEST_F(OnAccessNotifyTest, NotifyModeOpensADetectedFileAndReportsIt) {
  const std::string eicar = mount_ + "/eicar.com";
  testing::RunCommand("cp '" + demo_ + "/samples/eicar.com' '" + eicar + "'");
  // The whole text comes out although the file is detected. In this mode the detection shows in
  // the log, and the count of denied accesses stays at 0.
  EXPECT_EQ(testing::RunCommand("cat '" + eicar + "'").out, kEicar);
  EXPECT_TRUE(
      LogHas("On-access: Infected: " + eicar + " (EICAR-Test-File [00E1CA00]) by process "));
  EXPECT_TRUE(LogHas(", opened (notify mode)"));
  EXPECT_EQ(StatusValue("denied"), 0u);
}

TEST_F(OnAccessDemoTest, BlockModeDeniesOpensAndExecutionsOfADetectedFile) {
  const std::string eicar = Write("eicar.com", kEicar, 0755);
  const std::string clean = Write("readme.txt", "a plain text file\n");
  // A real executable, copied in by its bytes, to show that a clean program on the watched mount
  // still runs.
  const std::string program = Write("true", testing::RunCommand("cat /bin/true").out, 0755);

  const testing::ProgramRun cat = testing::RunCommand("cat '" + eicar + "'");
  EXPECT_NE(cat.exit_code, 0);
  EXPECT_NE(cat.err.find("Operation not permitted"), std::string::npos) << cat.err;
  const testing::ProgramRun cp = testing::RunCommand("cp '" + eicar + "' '" + dir_.path() + "/x'");
  EXPECT_NE(cp.exit_code, 0);
  EXPECT_NE(cp.err.find("Operation not permitted"), std::string::npos) << cp.err;
  // Execution is a path of its own beside the opens by `cat` and `cp`: here the refusal arrives as
  // the errno of execl.
  EXPECT_EQ(ExecError(eicar), EPERM);

  EXPECT_EQ(testing::RunCommand("cat '" + clean + "'").out, "a plain text file\n");
  EXPECT_EQ(ExecError(program), 0);

  EXPECT_TRUE(LogHas("On-access: Infected: " + eicar + " (EICAR-Test-File [00E1CA00])"));
  EXPECT_TRUE(LogHas(", its execution denied"));
  // One each for `cat`, `cp` and the execution. It is a lower bound because a command may open a
  // file more than once.
  EXPECT_GE(StatusValue("denied"), 3u);
  EXPECT_EQ(StatusValue("misses"), 0u);
  const std::string metrics = Get("/metrics");
  // The trailing space matches the series with any value, which shows that it exists; the next
  // check then rules out the value 0.
  EXPECT_NE(metrics.find("kxfssvc_onaccess_outcomes_total{outcome=\"denied\"} "), std::string::npos)
      << metrics;
  EXPECT_EQ(metrics.find("kxfssvc_onaccess_outcomes_total{outcome=\"denied\"} 0\n"),
            std::string::npos);
  EXPECT_EQ(metrics.find("kxfssvc_onaccess_detections_total 0\n"), std::string::npos);

  // The service scanning a file on the watched mount itself waits for
  // nobody: its own accesses are never asked about.
  const std::string reply = Get(web::ScanClient::FileCommand("asscan", eicar));
  EXPECT_NE(reply.find("status=infected"), std::string::npos) << reply;

  // The same state as seen by a user of kxtool: the mode, the watched mount, the misses and the
  // newest detections.
  const testing::ProgramRun status =
      testing::RunKxtool("onaccess status --port " + std::to_string(service_->port()));
  EXPECT_EQ(status.exit_code, 0) << status.err;
  for (const std::string& line : std::vector<std::string>{
           "on-access scanning: block mode, max_wait_ms 5000\n",
           "watched: " + mount_ + " (file system)\n", "misses (allowed past max_wait_ms): 0;",
           "last detections, newest first:\n",
           " denied " + eicar + " (EICAR-Test-File [00E1CA00])"}) {
    EXPECT_NE(status.out.find(line), std::string::npos) << line << "\n" << status.out;
  }
}

TEST_F(OnAccessDemoTest, AnArchiveHoldingADetectedFileCannotBeOpened) {
  const std::string zip = Write(
      "docs.zip", archives::testing::WriteTestArchive("zip", "", {{"docs/eicar.com", kEicar}}));
  const testing::ProgramRun cat = testing::RunCommand("cat '" + zip + "' >/dev/null");
  EXPECT_NE(cat.err.find("Operation not permitted"), std::string::npos) << cat.err;
  // The log joins the path that was opened and the member that matched with " > ", so both are
  // named.
  EXPECT_TRUE(LogHas("On-access: Infected: " + zip +
                     " > docs/eicar.com (EICAR-Test-File [00E1CA00]) by process "));
}

TEST_F(OnAccessDemoTest, AFileFoundCleanIsAskedAboutAgainOnceRewritten) {
  const std::string file = Write("later.com", "nothing yet\n");
  // Remembered only once its times have settled.
  std::this_thread::sleep_for(milliseconds(2100));
  // Three opens give the service the chance to remember the file as clean. Which of them were
  // scanned and which answered from memory is left open, so the check below adds the two counts.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(testing::RunCommand("cat '" + file + "'").out, "nothing yet\n");
  EXPECT_GE(StatusValue("remembered") + StatusValue("scanned"), 1u);
  // Same path, new content: an answer remembered by name alone would let the next `cat` through.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << kEicar;
  const testing::ProgramRun cat = testing::RunCommand("cat '" + file + "'");
  EXPECT_NE(cat.err.find("Operation not permitted"), std::string::npos) << cat.out << cat.err;
}

TEST_F(OnAccessDemoTest, AFileWrittenAndClosedIsScannedAndReported) {
  // Nothing opens the file afterwards, so the report must come from the write itself. The test
  // process is the writer, hence its own pid in the expected line, and ", written" at the end.
  const std::string written = Write("dropped.com", kEicar);
  EXPECT_TRUE(LogHas("On-access: Infected: " + written +
                     " (EICAR-Test-File [00E1CA00]) by process " + std::to_string(::getpid()) +
                     ", written"));
}

TEST_F(OnAccessDemoTest, ExcludedPathsAndUsersAreNotScanned) {
  const std::string excluded = Write("excluded/eicar.com", kEicar);
  const std::string eicar = Write("eicar.com", kEicar);
  EXPECT_EQ(testing::RunCommand("cat '" + excluded + "'").out, kEicar);
  // The file is readable for everyone and the folders above it can be entered, so ordinary
  // permissions do not stop this user. Without the exclusion the open would be denied as in the
  // block mode test.
  const testing::ProgramRun as_nobody = testing::RunCommand(
      "setpriv --reuid=" + std::to_string(kNobody) + " --regid=" + std::to_string(kNobody) +
      " --clear-groups cat '" + eicar + "'");
  EXPECT_EQ(as_nobody.out, kEicar) << as_nobody.err;
  // Both opens, and the write of the excluded file when it was seen.
  EXPECT_GE(StatusValue("excluded"), 2u);
  EXPECT_EQ(StatusValue("denied"), 0u);
}

TEST_F(OnAccessDemoTest, ManyOpenersOfManyFilesAreAllAnswered) {
  size_t bytes = 0;
  // The contents run from "file 0", 6 bytes, to "file 9999", 9 bytes, and come to 88890 bytes in
  // all, the figure expected from `wc` below.
  for (int i = 0; i < 10000; ++i) {
    const std::string content = "file " + std::to_string(i);
    Write("many/f" + std::to_string(i), content);
    bytes += content.size();
  }
  // 100 openers at once, every file read whole.
  const testing::ProgramRun all = testing::RunCommand(
      "find '" + mount_ + "/many' -type f -print0 | xargs -0 -P 100 -n 100 cat | wc -c");
  // The exit code of a pipeline is that of its last command, `wc`, so a refused or failed open
  // would not show here. It shows in the byte count, which would fall short.
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(all.out, std::to_string(bytes) + "\n");
  EXPECT_EQ(StatusValue("misses"), 0u);
  EXPECT_EQ(StatusValue("denied"), 0u);
}

// The stand-in check library, which holds checks of "slow-" files 1.5 s, of
// "stall-" files 60 s or until cancelled, and of "hang-" files 60 s.
class OnAccessSlowLibraryTest : public OnAccessTest {
 protected:
  // Starts the service, so files that match the slow prefixes have to be written before this call.
  void StartWithWait(int max_wait_ms) {
    Start(install_.WriteSettings("\n[onaccess]\npaths = " + mount_ +
                                 "\nmode = block\nmax_wait_ms = " + std::to_string(max_wait_ms) +
                                 "\n"));
  }
  // Writes `count` files whose names begin with `prefix`: before the
  // service watches, since their write opens would wait for their scans.
  void WriteFiles(const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) Write(prefix + std::to_string(i), "x");
  }
  // Starts `count` cat processes, each opening one of those files.
  std::vector<pid_t> StartOpeners(const std::string& prefix, int count) {
    std::vector<pid_t> openers;
    for (int i = 0; i < count; ++i) {
      const std::string path = mount_ + "/" + prefix + std::to_string(i);
      // The pointers lead into `path`, which lives until the spawn has returned. The cast is
      // needed because posix_spawnp takes its arguments as char* const[].
      const char* argv[] = {"cat", path.c_str(), nullptr};
      pid_t pid = 0;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // Sends the child's stdout to /dev/null, so that dozens of `cat` processes do not write into
      // the test's output.
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
      EXPECT_EQ(::posix_spawnp(&pid, "cat", &actions, nullptr, const_cast<char**>(argv), environ),
                0);
      posix_spawn_file_actions_destroy(&actions);
      // The caller has to pass these pids to EndedWell, which reaps them.
      openers.push_back(pid);
    }
    return openers;
  }
  // Waits until the service has read `count` events that wait.
  void WaitForWaiting(uint64_t count) const {
    const auto end = steady_clock::now() + std::chrono::seconds(20);
    // The service's own accesses are counted as events too but never wait, so they are taken off.
    // Running out of time is no failure here; the callers check StillWaiting next.
    while (StatusValue("events") - StatusValue("own") < count && steady_clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  // How many of `openers` have not ended yet.
  static int StillWaiting(const std::vector<pid_t>& openers) {
    int waiting = 0;
    for (const pid_t pid : openers) {
      siginfo_t info{};
      // WNOHANG returns 0 with si_pid left at 0 while the child still runs. WNOWAIT leaves an
      // ended child to be reaped later, so that EndedWell can still read its exit status.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == 0) {
        ++waiting;
      }
    }
    return waiting;
  }
  // How many of `openers` ended within `patience`, each with exit code 0.
  static int EndedWell(const std::vector<pid_t>& openers, milliseconds patience) {
    // One deadline for all the openers together, not one for each.
    const auto end = steady_clock::now() + patience;
    int well = 0;
    for (const pid_t pid : openers) {
      int status = 0;
      while (::waitpid(pid, &status, WNOHANG) == 0 && steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(5));
      }
      // If the loop has reaped the child, this call finds no such child and returns -1, leaving
      // `status` as the loop got it. It returns 0 only for an opener still running at the
      // deadline, which is then killed, reaped and not counted.
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        continue;
      }
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++well;
    }
    return well;
  }

  // Destroyed before the base fixture's members, service_ among them. That is in order because
  // TearDown has ended the service by then.
  testing::Installation install_;
};

TEST_F(OnAccessSlowLibraryTest, AScanPastMaxWaitLetsTheOpenThroughAndCountsAMiss) {
  // Written before the watch, whose write opens would wait too.
  const std::string slow = Write("slow-a.txt", "slow");
  StartWithWait(200);
  const auto began = steady_clock::now();
  EXPECT_EQ(testing::RunCommand("cat '" + slow + "'").out, "slow");
  // The check is held for 1.5 s and the limit is 200 ms. Coming back in under 1.4 s shows that the
  // open did not wait for the scan to end.
  EXPECT_LT(steady_clock::now() - began, milliseconds(1400));
  EXPECT_EQ(StatusValue("misses"), 1u);
  EXPECT_TRUE(LogHas("On-access: allowed " + slow +
                     " unscanned: its scan took longer than [onaccess] max_wait_ms (200 ms)"));
}

TEST_F(OnAccessSlowLibraryTest, KillNineReleasesEveryWaitingOpener) {
  // These checks do not end on cancelling and the wait limit is 60 s, so within the 5 s below
  // nothing but the end of the service can free the openers.
  WriteFiles("hang-", 64);
  StartWithWait(60000);
  const std::vector<pid_t> openers = StartOpeners("hang-", 64);
  WaitForWaiting(64);
  // Makes sure that all are really held. Otherwise openers that were never stopped would pass the
  // count at the end.
  EXPECT_EQ(StillWaiting(openers), 64);
  service_->Signal(SIGKILL);
  EXPECT_EQ(service_->Wait(10000), -1);
  // When the last fanotify descriptor closes with the dead process, the kernel allows the accesses
  // still waiting for an answer.
  EXPECT_EQ(EndedWell(openers, milliseconds(5000)), 64);
}

TEST_F(OnAccessSlowLibraryTest, AShutdownAllowsEveryWaitingOpener) {
  // Unlike the "hang-" ones these checks stop when cancelled, so an orderly shutdown need not sit
  // out their 60 s.
  WriteFiles("stall-", 16);
  StartWithWait(60000);
  const std::vector<pid_t> openers = StartOpeners("stall-", 16);
  WaitForWaiting(16);
  EXPECT_EQ(StillWaiting(openers), 16);
  service_->Signal(SIGTERM);
  // The openers are looked at before the service's exit: they must be let go within 5 s, while the
  // service itself has up to 20 s to end with code 0.
  EXPECT_EQ(EndedWell(openers, milliseconds(5000)), 16);
  EXPECT_EQ(service_->Wait(20000), 0);
}

// Needs neither root nor fanotify.
TEST(OnAccessOff, TheStatusSaysOnAccessScanningIsOff) {
  const testing::Installation install;
  const testing::ServiceProcess service(install.config_, install.dir_.path() + "/stderr.txt");
  const testing::ProgramRun status =
      testing::RunKxtool("onaccess status --port " + std::to_string(service.port()));
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // Being switched off is a normal answer, not an error: kxtool exits with 0 and prints this one
  // line and nothing else.
  EXPECT_EQ(status.out,
            "on-access scanning is off ([onaccess] paths of the service's settings is empty)\n");
}

TEST(OnAccessOff, PathsThatCannotBeWatchedStopTheStartSayingWhatToDo) {
  const testing::Installation install;
  const std::string config = install.WriteSettings("\n[onaccess]\npaths = " + install.dir_.path() +
                                                   "/no-such-folder\nmode = block\n");
  // Run directly and to its end, not as a ServiceProcess, because this start is expected to fail
  // by itself with exit code 2 and a message on stderr.
  const testing::ProgramRun run =
      testing::RunCommand("'" + testing::BuildDir() + "/KXFSSvc' --config '" + config + "'");
  EXPECT_EQ(run.exit_code, 2) << run.err;
  // Root is told the folder is missing, anyone else that the right is.
  EXPECT_NE(run.err.find("[onaccess]: cannot watch"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("or leave [onaccess] paths empty"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kx
