// kxtool scan end to end, against a small stand-in for the service on a free
// loopback port: it answers each file command from what the test says about
// the path, so every kind of reply (the unreadable one included) can be
// produced on demand.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "tests/support/program_run.h"
#include "tests/support/temp_dir.h"
#include "web/batch_scan.h"
#include "web/scan_protocol.h"

namespace kx {
namespace {

namespace fs = std::filesystem;

// Answers "GET /<command>?filename=<path>" with the body `answer` gives for
// the decoded path, and any other target with "files=0".
class FakeService {
 public:
  using Answer = std::function<std::string(const std::string& path)>;

  // With `answer_delay`, a batch's records come one by one, that long apart.
  explicit FakeService(Answer answer,
                       std::chrono::microseconds answer_delay = std::chrono::microseconds(0))
      : answer_(std::move(answer)), answer_delay_(answer_delay) {
    listener_.Bind("127.0.0.1", 0);
    listener_.Listen();
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeService() {
    stop_ = true;
    thread_.join();
  }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  uint16_t port() const { return listener_.LocalPort(); }
  int single_requests() const { return single_requests_; }
  int batch_requests() const { return batch_requests_; }

 private:
  void Serve() {
    while (!stop_) {
      if (!listener_.CanRead(50)) continue;
      platform::Socket connection = listener_.Accept();
      if (!connection.valid()) continue;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const size_t got = connection.Receive(buffer, sizeof buffer, 5000);
        if (got == 0) break;
        request.append(buffer, got);
      }
      const size_t head_end = request.find("\r\n\r\n");
      // A batch's paths end when the client closes its sending side.
      const bool batch = request.find("-batch") < head_end;
      while (batch) {
        const size_t got = connection.Receive(buffer, sizeof buffer, 5000);
        if (got == 0) break;
        request.append(buffer, got);
      }
      const size_t target_at = request.find(' ') + 1;
      const std::string target = request.substr(target_at, request.find(" HTTP/") - target_at);
      std::string body = "files=0\r\n";
      if (const size_t query = target.find("?filename="); query != std::string::npos) {
        ++single_requests_;
        body = answer_(web::PercentDecode(target.substr(query + 10)));
      } else if (target.find("-batch") != std::string::npos) {
        // A batch: the same answer per path, as records.
        ++batch_requests_;
        web::BatchEntryReader reader;
        std::vector<web::BatchEntry> entries;
        reader.Feed(std::string_view(request).substr(head_end + 4), entries);
        body.clear();
        if (answer_delay_.count() > 0) {
          // Each record on its own, a while after the one before.
          connection.Send("HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\n");
          for (const web::BatchEntry& entry : entries) {
            std::this_thread::sleep_for(answer_delay_);
            connection.Send(web::BatchRecord(entry.index, answer_(entry.path)));
          }
          continue;
        }
        for (const web::BatchEntry& entry : entries) {
          body += web::BatchRecord(entry.index, answer_(entry.path));
        }
      }
      connection.Send("HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\n" + body);
    }
  }

  Answer answer_;
  const std::chrono::microseconds answer_delay_;
  std::atomic<int> single_requests_{0};
  std::atomic<int> batch_requests_{0};
  platform::Socket listener_ = platform::Socket::NewTcp();
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// What the service answers: a missing file result=-1 alone; a file whose
// name holds "unreadable" the unreadable reply; "eicar" a detection; any
// other file clean.
std::string ServiceAnswer(const std::string& path) {
  if (!fs::exists(path)) return "result=-1\r\nscantook=0\r\n";
  if (path.find("unreadable") != std::string::npos) {
    return "result=-1\r\nstatus=unreadable\r\nfilename=" + path +
           "\r\nreason=Input/output error\r\nscantook=0\r\n";
  }
  // Archives: a detection in a member two levels down, and a clean one
  // with members that were not scanned.
  if (path.find("nested.zip") != std::string::npos) {
    return "result=1\r\nstatus=infected\r\nproduct=EICAR\r\ndescription=test\r\ncategory=Test\r\n"
           "ruleid=00E1CA00\r\nlevel=full\r\nfilename=" +
           path +
           "\r\nmember=inner.zip\r\nmember=docs/eicar.com\r\nskipped=locked.zip > a.exe (encrypted)"
           "\r\nscantook=0\r\n";
  }
  if (path.find("partly.tar") != std::string::npos) {
    return "result=0\r\nstatus=clean\r\nfilename=" + path +
           "\r\nskipped=big.iso (file size limit 104857600)\r\nskipped=(damaged archive: truncated)"
           "\r\nscantook=0\r\n";
  }
  if (path.find("eicar") != std::string::npos) {
    return "result=1\r\nstatus=infected\r\nproduct=EICAR\r\ndescription=test\r\ncategory=Test\r\n"
           "ruleid=00E1CA00\r\nlevel=full\r\nfilename=" +
           path + "\r\nscantook=0\r\n";
  }
  return "result=0\r\nstatus=clean\r\nfilename=" + path + "\r\nscantook=0\r\n";
}

// Runs a command as nobody when the test runs as root (who reads every
// file), so that permissions count; `dir` is opened to others for it.
std::string AsNobody(const std::string& dir) {
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  return ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
}

// What a terminal shows once `command` (run by the shell in `dir`, standard
// output and error on a pseudo-terminal) has ended, line by line: a CR goes
// back to the line's start, "ESC [ K" clears to its end, ESC [ and anything
// else up to a letter is ignored, other bytes overwrite what is there.
std::vector<std::string> TerminalScreen(const std::string& command, const std::string& dir) {
  int terminal = -1;
  const pid_t child = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child == 0) {
    if (::chdir(dir.c_str()) == 0) ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
    ::_exit(127);
  }
  std::string raw;
  if (child > 0) {
    // Bounded: the child's end closes the terminal (EIO), else ten seconds.
    for (int waited = 0; waited < 100;) {
      pollfd ready{terminal, POLLIN, 0};
      if (::poll(&ready, 1, 100) == 0) {
        ++waited;
        continue;
      }
      char buffer[4096];
      const ssize_t got = ::read(terminal, buffer, sizeof buffer);
      if (got <= 0) break;
      raw.append(buffer, static_cast<size_t>(got));
    }
    ::close(terminal);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  std::vector<std::string> screen(1);
  size_t column = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    std::string& line = screen.back();
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      screen.emplace_back();
      column = 0;
    } else if (c == '\33' && i + 1 < raw.size() && raw[i + 1] == '[') {
      size_t end = i + 2;
      while (end < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[end]))) ++end;
      if (end < raw.size() && raw[end] == 'K' && column < line.size()) line.resize(column);
      i = end;
    } else {
      if (column >= line.size()) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  while (!screen.empty() && screen.back().empty()) screen.pop_back();
  return screen;
}

class KxtoolScan : public ::testing::Test {
 protected:
  testing::ProgramRun Scan(const std::string& arguments) const {
    return testing::RunKxtool("scan --port " + std::to_string(service_.port()) + " " + arguments,
                              dir_.path());
  }

  testing::TempDir dir_;
  FakeService service_{ServiceAnswer};
};

TEST_F(KxtoolScan, ExitCodeSaysDetectedOrIncomplete) {
  dir_.Write("clean.txt", "x");
  dir_.Write("eicar.com", "x");
  dir_.Write("unreadable.bin", "x");
  const std::string p = dir_.path() + "/";
  const struct {
    std::string arguments;
    int exit_code;
    std::string out;
  } cases[] = {
      {"asscan clean.txt", 0,
       p + "clean.txt: clean\n1 files: 0 detected, 1 clean, 0 whitelisted, 0 not found, "
           "0 unreadable\n"},
      {"asscan eicar.com clean.txt", 1,
       p + "eicar.com: infected EICAR [00E1CA00] Test, level full\n" + p +
           "clean.txt: clean\n2 files: 1 detected, 1 clean, 0 whitelisted, 0 not found, "
           "0 unreadable\n"},
      // An error outranks a detection: the scan did not see everything.
      {"asscan eicar.com missing.exe", 2,
       p + "eicar.com: infected EICAR [00E1CA00] Test, level full\n" + p +
           "missing.exe: not found\n2 files: 1 detected, 0 clean, 0 whitelisted, 1 not found, "
           "0 unreadable\n"},
      {"asscan unreadable.bin clean.txt", 2,
       p + "unreadable.bin: unreadable (Input/output error)\n" + p +
           "clean.txt: clean\n2 files: 0 detected, 1 clean, 0 whitelisted, 0 not found, "
           "1 unreadable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const testing::ProgramRun run = Scan(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
}

// A detection in an archive names its members after the file; what the
// service could not scan is a warning on standard error and counted.
TEST_F(KxtoolScan, ArchiveMembersAndWhatWasNotScanned) {
  dir_.Write("nested.zip", "x");
  dir_.Write("partly.tar", "x");
  const std::string p = dir_.path() + "/";
  testing::ProgramRun run = Scan("asscan nested.zip partly.tar");
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.out, p +
                         "nested.zip > inner.zip > docs/eicar.com: infected EICAR [00E1CA00] Test, "
                         "level full\n" +
                         p +
                         "partly.tar: clean\n2 files: 1 detected, 1 clean, 0 whitelisted, "
                         "0 not found, 0 unreadable, 2 with members not scanned\n");
  EXPECT_NE(run.err.find("not scanned: " + p + "nested.zip > locked.zip > a.exe (encrypted)\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("not scanned: " + p + "partly.tar (damaged archive: truncated)\n"),
            std::string::npos)
      << run.err;

  run = Scan("--json asscan nested.zip");
  EXPECT_NE(run.out.find("\"filename\": \"" + p +
                         "nested.zip\", \"member\": [\"inner.zip\", \"docs/eicar.com\"], "
                         "\"skipped\": [\"locked.zip > a.exe (encrypted)\"], \"scantook\": 0}"),
            std::string::npos)
      << run.out;
}

TEST_F(KxtoolScan, MissingFileDoesNotExitZero) {
  const testing::ProgramRun run = Scan("avscan missing.exe");
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.out.find("missing.exe: not found"), std::string::npos) << run.out;
}

TEST_F(KxtoolScan, UnreadableSubfolderIsNotSkippedSilently) {
  dir_.Write("tree/a/clean.txt", "x");
  dir_.Write("tree/locked/inside.txt", "x");
  dir_.Write("tree/z/eicar.com", "x");
  const std::string locked = dir_.path() + "/tree/locked";
  // A link that points at itself has no type to read: an error when links
  // are followed, a link not followed when they are not (in every mode: the
  // walk is the same).
  ASSERT_EQ(::symlink("loop", (dir_.path() + "/tree/loop").c_str()), 0);
  // Root reads every folder: the tool then runs as nobody, who needs a way
  // into the test's folder.
  const std::string as_nobody =
      ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  fs::permissions(locked, fs::perms::none);

  for (const std::string mode : {"--single", "", "--follow"}) {
    SCOPED_TRACE(mode);
    const testing::ProgramRun run =
        testing::RunCommand(as_nobody + "'" + testing::BuildDir() + "/kxtool' scan --port " +
                                std::to_string(service_.port()) + " asscan " + mode + " tree",
                            dir_.path());
    EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(locked + ": cannot read folder (Permission denied)"), std::string::npos)
        << run.err;
    const bool loop_read = mode == "--follow";
    EXPECT_EQ(run.err.find(dir_.path() + "/tree/loop: cannot read (") != std::string::npos,
              loop_read)
        << run.err;
    // The walk went on past the folder it could not read.
    EXPECT_NE(run.out.find("a/clean.txt: clean"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("z/eicar.com: infected"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2 files: 1 detected, 1 clean, 0 whitelisted, 0 not found, "
                           "0 unreadable, " +
                           std::string(loop_read ? "2 walk errors\n"
                                                 : "1 walk errors, 1 links not followed\n")),
              std::string::npos)
        << run.out;
  }
  fs::permissions(locked, fs::perms::owner_all);
}

// The walk sends batches; links are passed over unless followed, and a
// folder reached twice through links is walked once.
TEST_F(KxtoolScan, WalkFollowsLinksOnlyWhenAskedAndEndsLoops) {
  dir_.Write("tree/sub/a.txt", "x");
  dir_.Write("tree/b.log", "x");
  dir_.Write("outside/c.txt", "x");
  const std::string p = dir_.path() + "/";
  ASSERT_EQ(::symlink("..", (p + "tree/sub/up").c_str()), 0);                // a loop
  ASSERT_EQ(::symlink("../outside", (p + "tree/out").c_str()), 0);           // a folder
  ASSERT_EQ(::symlink("../outside/c.txt", (p + "tree/c-link").c_str()), 0);  // a file
  const struct {
    std::string arguments;
    std::vector<std::string> files;  // in any order
  } cases[] = {
      {"asscan tree", {"tree/sub/a.txt", "tree/b.log"}},
      {"asscan --follow tree", {"tree/sub/a.txt", "tree/b.log", "tree/out/c.txt", "tree/c-link"}},
      {"asscan --exclude *.log tree", {"tree/sub/a.txt"}},
      {"asscan --exclude " + p + "tree/sub --exclude '*.txt' tree", {"tree/b.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const int batches = service_.batch_requests();
    const testing::ProgramRun run = Scan(c.arguments);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(service_.batch_requests(), batches + 1);
    for (const std::string& file : c.files) {
      EXPECT_NE(run.out.find(p + file + ": clean\n"), std::string::npos) << file << run.out;
    }
    EXPECT_NE(run.out.find(std::to_string(c.files.size()) + " files: "), std::string::npos)
        << run.out;
  }
  EXPECT_EQ(service_.single_requests(), 0);
}

TEST_F(KxtoolScan, JsonIsOneObjectPerLine) {
  dir_.Write("tree/one.txt", "x");
  dir_.Write("tree/eicar.com", "x");
  const testing::ProgramRun run = Scan("--json asscan tree missing.exe");
  EXPECT_EQ(run.exit_code, 2) << run.err;
  std::vector<std::string> lines;
  for (size_t start = 0; start < run.out.size();) {
    const size_t end = run.out.find('\n', start);
    lines.push_back(run.out.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 3u) << run.out;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("{\"path\": ") && line.ends_with("}")) << line;
  }
}

TEST_F(KxtoolScan, JsonIsValidUtf8ForNameWithByteFF) {
  dir_.Write("a\xFF.com", "x");
  dir_.Write("caf\xC3\xA9.txt", "x");
  const testing::ProgramRun run = Scan("--json asscan a\xFF.com caf\xC3\xA9.txt");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out.find('\xFF'), std::string::npos) << run.out;
  const std::string p = dir_.path() + "/";
  // Base64 of the path's exact bytes, computed apart from the tool.
  std::string encoded_path;
  {
    const testing::ProgramRun base64 =
        testing::RunCommand("printf '%s' '" + p + "a\xFF.com' | base64 -w0");
    encoded_path = base64.out;
  }
  ASSERT_FALSE(encoded_path.empty());
  EXPECT_NE(run.out.find("\"path\": \"" + p + "a\\ufffd.com\", \"path_base64\": \"" + encoded_path +
                         "\""),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\"filename\": \"" + p + "a\\ufffd.com\", \"filename_base64\": \"" +
                         encoded_path + "\""),
            std::string::npos)
      << run.out;
  // Valid UTF-8 goes as it is, with no second key.
  EXPECT_NE(run.out.find("\"filename\": \"" + p + "caf\xC3\xA9.txt\", \"scantook\""),
            std::string::npos)
      << run.out;
}

TEST_F(KxtoolScan, ScanIgnoresSettingsPortWithConfig) {
  dir_.Write("clean.txt", "x");
  const std::string port = std::to_string(service_.port());
  // A port where nothing listens: bound once, then given up.
  std::string dead_port;
  {
    platform::Socket probe = platform::Socket::NewTcp();
    probe.Bind("127.0.0.1", 0);
    dead_port = std::to_string(probe.LocalPort());
  }
  dir_.Write("served.conf", "[service]\nbind = 127.0.0.1\nport = " + port + "\n");
  dir_.Write("anywhere.conf", "[service]\nbind = 0.0.0.0\nport = " + port + "\n");
  dir_.Write("elsewhere.conf", "[service]\nport = " + dead_port + "\n");
  dir_.Write("any-port.conf", "[service]\nport = 0\n");
  const struct {
    std::string arguments;
    int exit_code;
    std::string expected;
  } cases[] = {
      {"--config served.conf scan asscan clean.txt", 0, "clean.txt: clean"},
      // Listening on every interface means loopback serves too.
      {"--config anywhere.conf scan asscan clean.txt", 0, "clean.txt: clean"},
      // The command line wins over the settings.
      {"--config elsewhere.conf scan --port " + port + " asscan clean.txt", 0, "clean.txt: clean"},
      {"--config served.conf scan --port " + dead_port + " stats", 2, "cannot connect"},
      {"--config any-port.conf scan stats", 2, "--port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const testing::ProgramRun run = testing::RunKxtool(c.arguments + " 2>&1", dir_.path());
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
    EXPECT_NE(run.out.find(c.expected), std::string::npos) << run.out;
  }
}

// The installed settings are readable by root and the service's group only:
// any other user's kxtool asks with the defaults and the command line.
TEST_F(KxtoolScan, OrdinaryUserIsNotStoppedByUnreadableSettings) {
  dir_.Write("clean.txt", "x");
  // kxtool reads KXFSSvc.conf beside itself: a copy beside one it cannot
  // read, naming a port where nothing listens.
  fs::create_directories(dir_.path() + "/bin");
  const std::string tool = dir_.path() + "/bin/kxtool";
  fs::copy_file(testing::BuildDir() + "/kxtool", tool);
  dir_.Write("bin/KXFSSvc.conf", "[service]\nport = 1\n");
  const std::string as_nobody = AsNobody(dir_.path());
  fs::permissions(dir_.path() + "/bin",
                  fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_.path() + "/bin/KXFSSvc.conf", fs::perms::none);
  const std::string port = std::to_string(service_.port());
  for (const std::string& arguments : {"scan --port " + port + " asscan clean.txt",
                                       "scan --port " + port + " asscan --single" + " clean.txt",
                                       "scan --host 127.0.0.1 --port " + port + " stats"}) {
    SCOPED_TRACE(arguments);
    const testing::ProgramRun run =
        testing::RunCommand(as_nobody + "'" + tool + "' " + arguments, dir_.path());
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
  }
  // A file named with --config was asked for: not reading it is an error.
  const testing::ProgramRun named = testing::RunCommand(
      as_nobody + "'" + tool + "' --config bin/KXFSSvc.conf scan --port " + port + " stats",
      dir_.path());
  EXPECT_EQ(named.exit_code, 2);
  EXPECT_NE(named.err.find("Permission denied"), std::string::npos) << named.err;
}

// The service decodes "%" and two hexadecimal digits as one byte and leaves
// bytes below 10 encoded, so a name holding them cannot be asked by name:
// it is an error for that name, never the answer about another file.
TEST_F(KxtoolScan, SingleRequestNeverAnswersAboutAnotherFile) {
  // Asked by name, the first would be "aAb.com" (not found) and the second
  // "t%09b.com"; "%20" and a "%" without digits come through as they are.
  dir_.Write("a%41b.com", "x");
  dir_.Write("t\tb.com", "x");
  dir_.Write("50%20off.txt", "x");
  dir_.Write("100%.txt", "x");
  const std::string p = dir_.path() + "/";
  for (const std::string mode : {"--single", ""}) {
    SCOPED_TRACE(mode);
    const testing::ProgramRun run =
        Scan("asscan " + mode + " 'a%41b.com' \"$(printf 't\\tb.com')\" 50%20off.txt 100%.txt");
    const bool single = !mode.empty();
    EXPECT_EQ(run.exit_code, single ? 2 : 0) << run.err;
    EXPECT_EQ(run.out.find(": not found"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(p + "50%20off.txt: clean\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(p + "100%.txt: clean\n"), std::string::npos) << run.out;
    for (const std::string name : {"a%41b.com", "t\tb.com"}) {
      EXPECT_NE(run.out.find(p + name +
                             (single ? ": error (a single request cannot carry this "
                                       "name exactly"
                                     : ": clean\n")),
                std::string::npos)
          << run.out;
    }
    if (single) {
      EXPECT_NE(run.out.find(", 2 errors"), std::string::npos) << run.out;
    }
  }
}

// A folder holding only links and special files: neither mode scans through
// the links, and both say what they left out.
TEST_F(KxtoolScan, WalkSaysWhatItLeftOutAndSingleWalksAlike) {
  dir_.Write("eicar.com", "x");
  fs::create_directories(dir_.path() + "/tree");
  const std::string p = dir_.path() + "/";
  ASSERT_EQ(::symlink("../eicar.com", (p + "tree/eicar-link.com").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (p + "tree/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((p + "tree/fifo").c_str(), 0600), 0);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string at = p + "tree/sock";
    ASSERT_LT(at.size(), sizeof address.sun_path);
    at.copy(address.sun_path, at.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  for (const std::string mode : {"", "--single", "--single --follow", "--follow"}) {
    SCOPED_TRACE(mode);
    const testing::ProgramRun run = Scan("asscan " + mode + " tree");
    const bool follow = mode.find("--follow") != std::string::npos;
    EXPECT_EQ(run.exit_code, follow ? 1 : 0) << run.err;
    EXPECT_EQ(run.out.find("infected") != std::string::npos, follow) << run.out;
    EXPECT_NE(run.out.find(std::string(follow ? "1" : "0") + " files: "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(follow ? "0 unreadable, 1 links not followed, 2 special files\n"
                                  : "0 unreadable, 2 links not followed, 2 special files\n"),
              std::string::npos)
        << run.out;
  }
}

// On a terminal the progress line makes way for each result and is gone at
// the end: the screen holds the results and the summary, nothing else.
TEST_F(KxtoolScan, ProgressLineDoesNotGarbleTheTerminal) {
  dir_.Write("tree/a.txt", "x");
  dir_.Write("tree/b.txt", "x");
  dir_.Write("tree/c/eicar.com", "x");
  dir_.Write("tree/c/locked/d.txt", "x");
  const std::string as_nobody = AsNobody(dir_.path());
  fs::permissions(dir_.path() + "/tree/c/locked", fs::perms::none);
  const std::string p = dir_.path() + "/tree/";
  for (const std::string mode : {"", "--single"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> screen =
        TerminalScreen(as_nobody + "'" + testing::BuildDir() + "/kxtool' scan --port " +
                           std::to_string(service_.port()) + " asscan " + mode + " tree",
                       dir_.path());
    std::sort(screen.begin(), screen.end());
    std::vector<std::string> expected = {
        "3 files: 1 detected, 2 clean, 0 whitelisted, 0 not found, 0 unreadable, 1 walk errors",
        p + "a.txt: clean",
        p + "b.txt: clean",
        p + "c/eicar.com: infected EICAR [00E1CA00] Test, level full",
        p + "c/locked: cannot read folder (Permission denied)",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(screen, expected);
  }
  fs::permissions(dir_.path() + "/tree/c/locked", fs::perms::owner_all);
}

// scan's options count after the request word too, kxtool's after scan.
TEST_F(KxtoolScan, OptionsCountAfterTheRequestWord) {
  dir_.Write("clean.txt", "x");
  const std::string port = std::to_string(service_.port());
  const struct {
    std::string arguments;
    int exit_code;
    std::string out;
  } cases[] = {
      {"scan asscan --json clean.txt --port " + port, 0, "{\"path\": "},
      {"scan asscan clean.txt --host 127.0.0.1 --port " + port + " --single --json", 0,
       "{\"path\": "},
      {"scan stats --port " + port, 0, "files=0\n"},
      {"scan avscan --port " + port + " --fd --socket nowhere.sock clean.txt", 2,
       "cannot connect to nowhere.sock"},
      {"scan stats --config missing.conf", 2, "cannot read settings file missing.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const testing::ProgramRun run = testing::RunKxtool(c.arguments + " 2>&1", dir_.path());
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out;
    EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
  }
}

// A misspelt command or an unknown option is named, with the valid ones.
TEST(KxtoolCommandLine, WrongWordIsNamedWithTheValidOnes) {
  const struct {
    std::string arguments;
    std::string err;
  } cases[] = {
      {"--bogus",
       "kxtool: unknown option --bogus for kxtool; its options: --help, --config, "
       "--version\n"},
      {"scan asscn x",
       "kxtool: unknown command asscn for kxtool scan; its commands: asscan, "
       "avscan, hostscan, lasshcalc, lasshstatus, stats\n"},
      {"scan asscan --bogus x",
       "kxtool: unknown option --bogus for kxtool scan asscan; its "
       "options: --help, --jobs, --exclude, --follow, --single, "
       "--journal, --stream, --host, --port, --json, --fd, --socket, --config, "
       "--version\n"},
      {"scan stats extra",
       "kxtool: unexpected argument extra for kxtool scan stats; see kxtool "
       "scan stats --help\n"},
      {"scan",
       "kxtool scan: give a command: asscan, avscan, hostscan, lasshcalc, lasshstatus, "
       "stats (kxtool scan --help says more)\n"},
      {"rdi bogus", "kxtool: unknown command bogus for kxtool rdi; its commands: cat, pack\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const testing::ProgramRun run = testing::RunKxtool(c.arguments);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, c.err);
  }
}

// Every record carries the path, a filename and a status, whatever the
// service's reply held, and numbers are JSON numbers.
TEST_F(KxtoolScan, JsonRecordsCarryFilenameStatusAndNumbers) {
  dir_.Write("eicar.com", "x");
  const std::string p = dir_.path() + "/";
  for (const std::string mode : {"", "--single"}) {
    SCOPED_TRACE(mode);
    const testing::ProgramRun run = Scan("--json asscan " + mode + " eicar.com missing.exe");
    EXPECT_EQ(run.exit_code, 2) << run.err;
    EXPECT_EQ(run.out,
              "{\"path\": \"" + p +
                  "eicar.com\", \"result\": 1, \"status\": \"infected\", "
                  "\"product\": \"EICAR\", \"description\": \"test\", \"category\": \"Test\", "
                  "\"ruleid\": \"00E1CA00\", \"level\": \"full\", \"filename\": \"" +
                  p +
                  "eicar.com\", \"scantook\": 0}\n"
                  "{\"path\": \"" +
                  p +
                  "missing.exe\", \"result\": -1, \"status\": \"not found\", "
                  "\"filename\": \"" +
                  p + "missing.exe\", \"scantook\": 0}\n");
  }
  const testing::ProgramRun stats = Scan("--json stats");
  EXPECT_EQ(stats.out, "{\"files\": 0}\n");
}

}  // namespace
}  // namespace kx

namespace kx {
namespace {

// The paths a run printed answers for ("PATH: ..."), with how often.
void CountAnswers(const std::string& out, std::map<std::string, int>& answered) {
  for (size_t start = 0; start < out.size();) {
    const size_t end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    if (const size_t colon = line.find(": "); line.starts_with("/") && colon != std::string::npos) {
      ++answered[line.substr(0, colon)];
    }
  }
}

// Runs of one journaled scan, killed at points along the way, then run to
// its end: together they answer every path, each once (a path can be
// printed twice only when a kill falls between printing its answer and
// journaling it), and the last run sums up the whole scan.
TEST(KxtoolScanJournal, KilledRunsAnswerEveryPathOnce) {
  testing::TempDir dir;
  FakeService service(ServiceAnswer, std::chrono::milliseconds(1));
  constexpr int kFiles = 400;
  std::filesystem::create_directory(dir.path() + "/tree");
  for (int i = 0; i < kFiles; ++i) {
    dir.Write("tree/" + std::string(i % 50 == 0 ? "eicar" : "f") + std::to_string(i), "x");
  }
  const std::string scan = "'" + testing::BuildDir() + "/kxtool' scan --port " +
                           std::to_string(service.port()) + " asscan --journal journal tree";
  std::map<std::string, int> answered;
  int kills = 0;
  // Kills at random points (the seed is printed with a failure).
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int run_number = 0; run_number < 4; ++run_number) {
    const int kill_after_ms = std::uniform_int_distribution<int>(30, 200)(random);
    const testing::ProgramRun run = testing::RunCommand(
        "timeout -s KILL " + std::to_string(kill_after_ms / 1000.0) + " " + scan + " 2>/dev/null",
        dir.path());
    if (run.exit_code != 0 && run.exit_code != 1) ++kills;
    CountAnswers(run.out, answered);
  }
  const testing::ProgramRun last = testing::RunCommand(scan, dir.path());
  EXPECT_EQ(last.exit_code, 1) << last.err;
  CountAnswers(last.out, answered);
  EXPECT_GE(kills, 1) << "no run was cut short: the test shows nothing";
  EXPECT_EQ(answered.size(), static_cast<size_t>(kFiles));
  int twice = 0;
  for (const auto& [path, times] : answered) twice += times - 1;
  EXPECT_LE(twice, kills);
  EXPECT_NE(last.out.find("400 files: 8 detected, 392 clean, 0 whitelisted, 0 not found, "
                          "0 unreadable\n"),
            std::string::npos)
      << last.out;
}

TEST(KxtoolScanJournal, TornLastLineAnotherScanAndOneAtATime) {
  testing::TempDir dir;
  FakeService service(ServiceAnswer);
  dir.Write("a", "x");
  dir.Write("b", "x");
  const std::string p = dir.path() + "/";
  const std::string scan =
      "scan --port " + std::to_string(service.port()) + " asscan --journal journal ";
  EXPECT_EQ(testing::RunKxtool(scan + "a b", dir.path()).exit_code, 0);
  // A run killed while it journaled b: b is asked again, a is not.
  const auto size = std::filesystem::file_size(p + "journal");
  std::filesystem::resize_file(p + "journal", size - 1);
  testing::ProgramRun run = testing::RunKxtool(scan + "a b", dir.path());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, p + "b: clean\n2 files: 0 detected, 2 clean, 0 whitelisted, 0 not found, "
                         "0 unreadable\n");
  // Everything answered: nothing asked, the whole scan summed up.
  run = testing::RunKxtool(scan + "a b", dir.path());
  EXPECT_EQ(run.out, "2 files: 0 detected, 2 clean, 0 whitelisted, 0 not found, 0 unreadable\n");

  run = testing::RunKxtool(scan + "b", dir.path());
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err,
            "kxtool: journal journal: the journal of another scan (asscan a b): give the "
            "same request and paths, or a new file\n");
  run = testing::RunKxtool(scan + "--single a", dir.path());
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("--journal keeps batch scans only"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kx
