// The HTTP listener with a trivial handler, for bench/http.
//
//   http_bench_server [LOG_LINES]
//
// Binds a free loopback port, prints "port=N" on its own line once it
// listens, fills "/log" with LOG_LINES lines (default 50) and serves until
// SIGINT or SIGTERM. Every path but the built-in ones answers 200 with a
// short key=value body, like a scan reply without the scan.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "web/brxWebThreads.h"

namespace {

using kx::web::TCustomHTTPDaemonThread;
using kx::web::TCustomHTTPInstanceThread;

class TrivialServer : public TCustomHTTPInstanceThread {
 public:
  using TCustomHTTPInstanceThread::TCustomHTTPInstanceThread;

 protected:
  std::string GetIdentity() const override { return kx::web::kScanServiceIdentity; }
  int HandleRequest(const std::string&, const std::string&, const std::string&) override {
    Headers().emplace_back("Content-type: text/plain");
    ReplyBody() = "result=0\r\nstatus=clean\r\nscantook=0\r\n";
    return 200;
  }
};

class BenchDaemon : public TCustomHTTPDaemonThread {
 public:
  using TCustomHTTPDaemonThread::TCustomHTTPDaemonThread;

 protected:
  int GetDefaultPort() const override { return 0; }
  std::unique_ptr<TCustomHTTPInstanceThread> GetConnectionClass(
      kx::platform::Socket socket) override {
    return std::make_unique<TrivialServer>(std::move(socket), *this);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int log_lines = argc > 1 ? std::atoi(argv[1]) : 50;

  // Block the stop signals before any thread starts, so that only sigwait
  // below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  kx::web::ServerOptions options;
  options.port = 0;
  options.max_connections = 4096;
  auto made = std::make_unique<BenchDaemon>(options);
  for (int i = 0; i < log_lines; ++i) {
    made->AddLogLine("Infected: /srv/files/sample" + std::to_string(i) + ".exe (Demo [0000ABCD])");
  }
  const auto daemon = kx::web::StartServer(std::move(made));
  const uint16_t port = daemon->WaitForListening();
  if (port == 0) {
    std::fprintf(stderr, "http_bench_server: cannot listen on loopback\n");
    return 2;
  }
  std::printf("port=%u\n", port);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
