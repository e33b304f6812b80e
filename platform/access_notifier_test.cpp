/*
 * Runs the fanotify notifier against the real kernel, on a tmpfs mounted for each test. Where an
 * answer matters, a forked child opens the file while the parent collects the events and allows or
 * denies them. The child hands back its open's errno as its exit code, so a denial can be told
 * from a success without any other channel. Without root, a tmpfs or fanotify itself, the tests
 * are skipped rather than failed.
 */
#include "platform/access_notifier.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/error.h"
#include "tests/support/temp_dir.h"

namespace kx::platform {
namespace {

using std::chrono::milliseconds;

// Opens `path` in a child process (an open of this process's own would
// wait for the answer this process is to give); its pid.
pid_t OpenInChild(const std::string& path, int flags = O_RDONLY) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Under a watch that asks, this blocks until the parent answers; a denial comes back as EPERM
    // and becomes the exit code.
    const int fd = ::open(path.c_str(), flags);
    // The write modifies the file, which is what clears an ignore set on it.
    if (fd >= 0 && (flags & O_ACCMODE) != O_RDONLY) {
      [[maybe_unused]] const ssize_t put = ::write(fd, "changed", 7);
    }
    ::_exit(fd >= 0 ? 0 : errno);
  }
  return child;
}

// The child's exit code, -1 when it had not ended within `patience`.
int ExitOf(pid_t child, milliseconds patience) {
  const auto end = std::chrono::steady_clock::now() + patience;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    // A child out of time is killed and then reaped, so none outlives its test as a zombie.
    if (std::chrono::steady_clock::now() > end) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    ::usleep(1000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AccessNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, so it has to cope with a null
    // notifier and an empty mount list.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (fanotify, a tmpfs of its own)";
    mount_ = dir_.MakeDir("mnt");
    if (::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=16m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs: " << ErrnoText(errno);
    }
    mounts_.push_back(mount_);
    AccessNotifierOptions options;
    options.ask = true;
    options.written = true;
    try {
      notifier_ = OpenAccessNotifier(options);
    } catch (const FileError& e) {
      GTEST_SKIP() << e.what();
    }
  }
  void TearDown() override {
    // Closing the notifier first releases any opener still waiting. The mounts then go newest
    // first, so a bind mount goes before the tmpfs it shows.
    notifier_.reset();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  std::string Write(const std::string& path, const std::string& content) {
    ::mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before a caller starts watching.
    std::ofstream(path) << content;
    return path;
  }
  // Answers every event that asks, for `patience` or until `child` ends;
  // the events seen, and the child's exit code in `exit_code`.
  std::vector<AccessEvent> AnswerWhile(pid_t child, bool allow, int& exit_code) {
    std::vector<AccessEvent> seen;
    const auto end = std::chrono::steady_clock::now() + milliseconds(5000);
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      std::vector<AccessEvent> events;
      // Short waits let the loop notice the child's end soon after it happens.
      notifier_->Wait(events, milliseconds(20));
      for (AccessEvent& event : events) {
        // The answer names the event by its descriptor, so it is sent before the event is moved;
        // keeping the event in `seen` holds that descriptor open for later calls.
        if (event.asks) notifier_->Answer(event, allow);
        seen.push_back(std::move(event));
      }
      if (::waitpid(child, &status, WNOHANG) == child) {
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return seen;
      }
    }
    // With no patience left, the child gets one last look and is then killed.
    exit_code = ExitOf(child, milliseconds(0));
    return seen;
  }

  testing::TempDir dir_;
  std::string mount_;
  std::vector<std::string> mounts_;
  std::unique_ptr<AccessNotifier> notifier_;
};

TEST_F(AccessNotifierTest, WatchesAFileSystemAMountAndAFolderEachTheirWay) {
  EXPECT_EQ(notifier_->Watch(mount_), mount_ + " (file system)");
  const std::string part = dir_.MakeDir("part");
  ::mkdir((mount_ + "/sub").c_str(), 0755);
  // The mount table gives this bind mount the root "/sub" instead of "/", hence "(mount)" below.
  ASSERT_EQ(::mount((mount_ + "/sub").c_str(), part.c_str(), nullptr, MS_BIND, nullptr), 0);
  mounts_.push_back(part);
  EXPECT_EQ(notifier_->Watch(part), part + " (mount)");
  const std::string folder = dir_.MakeDir("plain/a/b");
  // Three folders: plain itself, a and b.
  EXPECT_EQ(notifier_->Watch(dir_.path() + "/plain"), dir_.path() + "/plain (folder, 3 folders)");
  EXPECT_THROW(notifier_->Watch(dir_.path() + "/missing"), FileError);
}

TEST_F(AccessNotifierTest, AnOpenWaitsForItsAnswerAndADenialFailsIt) {
  // Written before the watch: this process's own open would wait for it.
  const std::string file = Write(mount_ + "/x.txt", "x");
  notifier_->Watch(mount_);
  int exit_code = -1;
  std::vector<AccessEvent> seen = AnswerWhile(OpenInChild(file), false, exit_code);
  EXPECT_EQ(exit_code, EPERM);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.front().asks);
  EXPECT_EQ(PathOfEvent(seen.front()), file);
  seen = AnswerWhile(OpenInChild(file), true, exit_code);
  EXPECT_EQ(exit_code, 0);
}

// A folder's mark covers only its direct children, so an event for a/x.txt shows that the
// subfolder got a mark of its own.
TEST_F(AccessNotifierTest, AFolderWatchSeesItsSubfoldersFiles) {
  const std::string file = dir_.Write("plain/a/x.txt", "x");
  notifier_->Watch(dir_.path() + "/plain");
  int exit_code = -1;
  const std::vector<AccessEvent> seen = AnswerWhile(OpenInChild(file), false, exit_code);
  EXPECT_EQ(exit_code, EPERM);
}

TEST_F(AccessNotifierTest, AnIgnoredFileOpensUnaskedUntilItIsWritten) {
  const std::string file = Write(mount_ + "/x.txt", "x");
  notifier_->Watch(mount_);
  int exit_code = -1;
  std::vector<AccessEvent> seen = AnswerWhile(OpenInChild(file), true, exit_code);
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(notifier_->IgnoreUntilWritten(seen.front()));
  // Nobody answers now: the open goes ahead all the same.
  EXPECT_EQ(ExitOf(OpenInChild(file), milliseconds(5000)), 0);
  // A write clears the ignore: the next open is asked about again.
  seen = AnswerWhile(OpenInChild(file, O_WRONLY), true, exit_code);
  // Denied on purpose: a file still ignored would open and exit with 0, so EPERM proves the
  // question was asked.
  seen = AnswerWhile(OpenInChild(file), false, exit_code);
  EXPECT_EQ(exit_code, EPERM);
  // Allowed once more, then ignored, then forgotten: asked again.
  seen = AnswerWhile(OpenInChild(file), true, exit_code);
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(notifier_->IgnoreUntilWritten(seen.front()));
  // The tmpfs is watched by a file system mark, which flushing the marks of single files leaves in
  // place.
  notifier_->ForgetIgnored();
  seen = AnswerWhile(OpenInChild(file), false, exit_code);
  EXPECT_EQ(exit_code, EPERM);
}

TEST_F(AccessNotifierTest, WakeEndsAWait) {
  // The wake-up is kept in the eventfd's counter until a Wait reads it, so calling it beforehand
  // is enough.
  notifier_->Wake();
  const auto start = std::chrono::steady_clock::now();
  std::vector<AccessEvent> events;
  notifier_->Wait(events, milliseconds(5000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
}

}  // namespace
}  // namespace kx::platform
