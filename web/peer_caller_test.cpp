// The connection's view of its caller: who it is (through the daemon's
// PeerCredentials, asked once) and the descriptor passed over the local
// socket, which the daemon serves beside its port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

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
    // The result is dropped on purpose: without caching in the connection, the second call below
    // would raise the fake's count to 2.
    PeerCaller();
    const std::optional<platform::Caller>& caller = PeerCaller();
    std::string passed = "none";
    const platform::FileHandle fd = TakePassedDescriptor();
    if (fd.valid()) {
      char bytes[16];
      // Reading at offset 0 leaves alone the file position, which a passed descriptor shares with
      // the sender's. At most 16 bytes are read, enough for the 12 of "passed bytes".
      const ssize_t n = ::pread(fd.get(), bytes, sizeof bytes, 0);
      // A failed read (-1) or an empty file gives empty text, which stays distinct from "none" for
      // no descriptor at all.
      passed = std::string(bytes, n > 0 ? static_cast<size_t>(n) : 0);
    }
    ReplyBody() = "uid=" + (caller ? std::to_string(caller->uid) : std::string("unknown")) +
                  " passed=" + passed;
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

}  // namespace
}  // namespace kx::web
