/*
 * Forks and execs the service, learns its port by polling the file that receives its standard
 * error, and kills it on destruction if it still runs. The constructor returns once the log shows
 * a listening line or a refusal to listen, and throws if the process ends first or 30 seconds
 * pass. A positive pid_ means a child that is still to be reaped; the constructor and Wait set it
 * to -1 on reaping, so that later calls don't touch a pid the system may have reused.
 */
#include "tests/support/service_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/temp_dir.h"

namespace kx::testing {

ServiceProcess::ServiceProcess(const std::string& config, std::string stderr_path,
                               bool honour_file_modes, std::vector<std::string> launcher)
    : stderr_path_(std::move(stderr_path)) {
  const std::string program = BuildDir() + "/KXFSSvc";
  for (const std::string& part : {program, std::string("--config"), config}) {
    launcher.push_back(part);
  }
  // The pointers lead into the strings of `launcher`, so they are taken after the last push_back,
  // which could move the strings. execvp needs the closing null pointer.
  std::vector<char*> argv;
  for (std::string& part : launcher) argv.push_back(part.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, STDOUT_FILENO);
    // Signals the test process blocked must reach the service's own handling.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Out of the bounding set, root's program gets neither capability at
    // exec; for another user the modes hold anyway.
    if (honour_file_modes && ::geteuid() == 0 &&
        (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
         ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)) {
      const char text[] = "test: could not drop the file-mode override capabilities\n";
      (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  const std::regex listening("listening on [0-9.]+:([0-9]+)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // The log is read before the process is polled, so a service that printed its line and then
    // ended still counts as started, and Wait can fetch its exit code.
    const std::string err = Stderr();
    std::smatch match;
    if (std::regex_search(err, match, listening)) {
      port_ = static_cast<uint16_t>(std::stoi(match[1]));
      return;
    }
    if (err.find("NOT listening") != std::string::npos) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("the service ended at start-up: " + err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the service did not start listening: " + Stderr());
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // In a sanitized build the service reports on its standard error, which
  // only this object reads: a report fails the test that ran it.
  const std::string err = Stderr();
  // The child is reaped by now, so the log is complete. A leak report is written at a normal exit,
  // so it can appear here just when the test ended the service itself; SIGKILL leaves no chance
  // for one.
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "WARNING: ThreadSanitizer", "runtime error:"}) {
    if (err.find(mark) != std::string::npos) {
      ADD_FAILURE() << "the service's sanitizer reported:\n" << err;
      break;
    }
  }
}

// Reads the file afresh on each call. Until the child has created it, the result is an empty
// string.
std::string ServiceProcess::Stderr() const {
  std::ifstream in(stderr_path_);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void ServiceProcess::Signal(int signal_number) const {
  // Without this guard a pid_ of -1 would make kill signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, signal_number);
}

// Polls, so that the timeout can be kept; even a timeout of 0 checks once. After a timeout pid()
// is still positive, while after a death by signal it is -1. A call after the process was reaped
// returns -1 at once.
int ServiceProcess::Wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

}  // namespace kx::testing
