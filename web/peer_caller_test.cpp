// The connection's view of its caller: who it is (through the daemon's
// PeerCredentials, asked once) and the descriptor passed over the local
// socket, which the daemon serves beside its port.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/local_listener.h"
#include "platform/peer_credentials.h"
#include "tests/support/temp_dir.h"
#include "web/brxWebThreads.h"
#include "web/scan_client.h"

namespace kx::web {
namespace {

// Tells every connection the same caller, or none; counts the questions.
class FakePeers : public platform::PeerCredentials {
 public:
  explicit FakePeers(std::optional<platform::Caller> caller) : caller_(std::move(caller)) {}
  // The descriptor is ignored, so the answer is the same for any connection. The method is const,
  // hence the mutable counter, which is atomic because the server asks on its own thread while the
  // test reads the count.
  std::optional<platform::Caller> CallerOf(int) const override {
    ++asked_;
    return caller_;
  }
  mutable std::atomic<int> asked_{0};

 private:
  std::optional<platform::Caller> caller_;
};

// Answers "uid=<the caller's uid, or unknown> passed=<the passed file's
// first bytes, or none>", asking for the caller twice.
class CallerEcho : public TCustomHTTPInstanceThread {
 public:
  using TCustomHTTPInstanceThread::TCustomHTTPInstanceThread;

 protected:
  std::string GetIdentity() const override { return "test"; }
  int HandleRequest(const std::string&, const std::string&, const std::string&) override {
    PeerCaller();
    const std::optional<platform::Caller>& caller = PeerCaller();
    std::string passed = "none";
    const platform::FileHandle fd = TakePassedDescriptor();
    if (fd.valid()) {
      char bytes[16];
      const ssize_t n = ::pread(fd.get(), bytes, sizeof bytes, 0);
      passed = std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0);
    }
    ReplyBody() = "uid=" + (caller ? std::to_string(caller->uid) : std::string("unknown")) +
                  " passed=" + passed;
    PostLogLine(ReplyBody());  // for a client that does not wait for the reply
    return 200;
  }
};

class CallerEchoDaemon : public TCustomHTTPDaemonThread {
 public:
  using TCustomHTTPDaemonThread::TCustomHTTPDaemonThread;

 protected:
  int GetDefaultPort() const override { return 0; }
  std::unique_ptr<TCustomHTTPInstanceThread> GetConnectionClass(platform::Socket socket) override {
    return std::make_unique<CallerEcho>(std::move(socket), *this);
  }
};

// Port 0 lets the system pick a free port, so tests must take the real one from
// WaitForListening().
ServerOptions Options(std::shared_ptr<const platform::PeerCredentials> peers) {
  ServerOptions options;
  options.port = 0;
  options.peer_credentials = std::move(peers);
  return options;
}

TEST(PeerCaller, AskedOncePerConnectionThroughTheDaemonsCredentials) {
  // The test keeps its own share of the fake so that it can read the count after the request.
  const auto peers = std::make_shared<FakePeers>(platform::Caller{4242, {7}});
  auto daemon = StartServer(std::make_unique<CallerEchoDaemon>(Options(peers)));
  const uint16_t port = daemon->WaitForListening();
  ASSERT_NE(port, 0);
  EXPECT_EQ(ScanClient("127.0.0.1", port, 20000).Get("/x").body, "uid=4242 passed=none");
  EXPECT_EQ(peers->asked_.load(), 1);

  const auto nobody = std::make_shared<FakePeers>(std::nullopt);
  auto unknown = StartServer(std::make_unique<CallerEchoDaemon>(Options(nobody)));
  EXPECT_EQ(ScanClient("127.0.0.1", unknown->WaitForListening(), 20000).Get("/x").body,
            "uid=unknown passed=none");
}

TEST(PeerCaller, TheLocalSocketIsServedAndCarriesADescriptor) {
  testing::TempDir dir;
  const std::string file = dir.Write("f", "passed bytes");
  auto made = std::make_unique<CallerEchoDaemon>(Options(nullptr));  // the system's credentials
  const std::string socket_path = dir.path() + "/svc.sock";
  // The listener is attached before StartServer takes over the daemon object.
  made->SetLocalListener(platform::LocalListener::Open(socket_path, 0600));
  auto daemon = StartServer(std::move(made));
  ASSERT_NE(daemon->WaitForListening(), 0);
  const ScanClient local = ScanClient::Local(socket_path, 20000);
  const platform::FileHandle fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  // Client and server are the same process here, so the system reports the test's own effective
  // uid.
  EXPECT_EQ(local.GetWithDescriptor("/x", fd.get()).body,
            "uid=" + std::to_string(::geteuid()) + " passed=passed bytes");
  // A later request without a descriptor gets "none": the earlier one does not carry over.
  EXPECT_EQ(local.Get("/x").body, "uid=" + std::to_string(::geteuid()) + " passed=none");
  daemon->Shutdown();
  // The temporary directory still exists at this point, so the socket file is gone because of the
  // shutdown, not the directory's cleanup.
  EXPECT_FALSE(std::filesystem::exists(socket_path));
}

// The user nobody on every Debian system.
constexpr uid_t kNobody = 65534;

// Connects as nobody from a child process to `address` (a sockaddr_in or
// sockaddr_un), sends a request, waits `before_send`, and closes its end
// at once, without reading any reply; with `shutdown_first`, shuts the
// connection down both ways before closing. Returns once the child has
// closed (its exit status 0).
int AskAsNobodyAndClose(const sockaddr_storage& address, socklen_t length,
                        std::chrono::milliseconds before_send, bool shutdown_first) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls here: the test process has threads.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
      ::_exit(3);
    }
    const timespec wait{0, static_cast<long>(before_send.count()) * 1000000L};
    ::nanosleep(&wait, nullptr);
    static const char kRequest[] = "GET /x HTTP/1.0\r\n\r\n";
    if (::write(fd, kRequest, sizeof kRequest - 1) != static_cast<ssize_t>(sizeof kRequest - 1)) {
      ::_exit(4);
    }
    if (shutdown_first) ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    ::_exit(0);
  }
  int status = -1;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (bounded) for the daemon's "/log" to hold `count` lines.
std::vector<std::string> WaitForLogLines(TCustomHTTPDaemonThread& daemon, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> lines = daemon.LogLines();
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lines = daemon.LogLines();
  }
  return lines;
}

TEST(PeerCaller, AClientThatClosesEarlyIsNeverTakenForRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  auto made = std::make_unique<CallerEchoDaemon>(Options(nullptr));  // the kernel's answers
  const std::string socket_path = dir.path() + "/svc.sock";
  made->SetLocalListener(platform::LocalListener::Open(socket_path, 0666));
  auto daemon = StartServer(std::move(made));
  const uint16_t port = daemon->WaitForListening();
  ASSERT_NE(port, 0);
  sockaddr_storage tcp{}, local{};
  auto* in = reinterpret_cast<sockaddr_in*>(&tcp);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* un = reinterpret_cast<sockaddr_un*>(&local);
  un->sun_family = AF_UNIX;
  std::strncpy(un->sun_path, socket_path.c_str(), sizeof un->sun_path - 1);

  // The client closes before the connection is accepted (a busy service),
  // or after, before its request is read; plainly or shut down first.
  struct Case {
    const char* what;
    const sockaddr_storage* address;
    socklen_t length;
    bool before_accept;
    bool shutdown_first;
  } cases[] = {
      {"tcp, closed before the accept", &tcp, sizeof(sockaddr_in), true, false},
      {"tcp, shut down before the accept", &tcp, sizeof(sockaddr_in), true, true},
      {"tcp, closed after the accept", &tcp, sizeof(sockaddr_in), false, false},
      {"tcp, shut down after the accept", &tcp, sizeof(sockaddr_in), false, true},
      {"local, closed before the accept", &local, sizeof(sockaddr_un), true, false},
      {"local, closed after the accept", &local, sizeof(sockaddr_un), false, true},
  };
  size_t expected_lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before_accept) {
      daemon->PauseAccepting();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!daemon->IsParked() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_TRUE(daemon->IsParked());
    }
    // After the accept: the request comes well after the connection was
    // accepted, and is read after the client has gone.
    ASSERT_EQ(
        AskAsNobodyAndClose(*c.address, c.length,
                            std::chrono::milliseconds(c.before_accept ? 0 : 300), c.shutdown_first),
        0);
    if (c.before_accept) {
      // Long enough for the kernel to have answered the client's FIN: its
      // socket is then one without an owner.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      daemon->ResumeAccepting();
    }
    const std::vector<std::string> lines = WaitForLogLines(*daemon, ++expected_lines);
    ASSERT_EQ(lines.size(), expected_lines);
    const std::string& line = lines.back();
    // Who the kernel says the client was, or nobody at all; never root.
    EXPECT_EQ(line.find(" uid=0 "), std::string::npos) << line;
    if (!c.before_accept || c.address == &local) {
      EXPECT_NE(line.find(" uid=" + std::to_string(kNobody) + " "), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace kx::web
