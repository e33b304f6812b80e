// What the callers' rights check adds to a file scan of a checked caller:
// naming the user behind a loopback connection (the kernel's socket table
// and the user database), and walking a path for that user (each folder
// searched, the file read, ACLs looked at), beside a plain open of the same
// path as the reference.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/access_check.h"
#include "platform/peer_credentials.h"
#include "platform/socket.h"

namespace {

namespace fs = std::filesystem;

// A file six folders deep below the system's temporary folder, readable by
// everyone.
struct DeepFile {
  std::string root, path;
  DeepFile() {
    root = (fs::temp_directory_path() / ("kx-caller-bench-" + std::to_string(::getpid()))).string();
    fs::path folder = fs::path(root) / "a" / "b" / "c" / "d" / "e" / "f";
    fs::create_directories(folder);
    for (fs::path p = folder; p != fs::path(root).parent_path(); p = p.parent_path()) {
      fs::permissions(p, fs::perms(0755));
    }
    path = (folder / "sample.bin").string();
    std::ofstream(path) << "sample";
  }
  ~DeepFile() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_OpenForReadingAsAnotherUser(benchmark::State& state) {
  const DeepFile file;
  const kx::platform::LinuxAccessCheck check;
  const kx::platform::Caller caller{4242, {4242}};
  for (auto _ : state) {
    auto opened = check.OpenForReading(caller, file.path);
    if (!opened) state.SkipWithError("not granted");
    benchmark::DoNotOptimize(opened);
  }
}
BENCHMARK(BM_OpenForReadingAsAnotherUser);

void BM_PlainOpen(benchmark::State& state) {
  const DeepFile file;
  for (auto _ : state) {
    const int fd = ::open(file.path.c_str(), O_PATH | O_CLOEXEC);
    benchmark::DoNotOptimize(fd);
    ::close(fd);
  }
}
BENCHMARK(BM_PlainOpen);

void BM_LoopbackCaller(benchmark::State& state) {
  kx::platform::Socket listener = kx::platform::Socket::NewTcp();
  listener.Bind("127.0.0.1", 0);
  listener.Listen();
  kx::platform::Socket client = kx::platform::Socket::NewTcp();
  client.Connect("127.0.0.1", listener.LocalPort());
  kx::platform::Socket server = listener.Accept();
  const kx::platform::LinuxPeerCredentials peers;
  for (auto _ : state) {
    auto caller = peers.CallerOf(server.fd());
    if (!caller) state.SkipWithError("no caller");
    benchmark::DoNotOptimize(caller);
  }
}
BENCHMARK(BM_LoopbackCaller);

// What a loopback caller other than root and the service's user adds: its
// groups from the user database (nobody's, present on every system).
void BM_GroupsFromUserDatabase(benchmark::State& state) {
  for (auto _ : state) {
    auto caller = kx::platform::UserFromDatabase(65534);
    benchmark::DoNotOptimize(caller);
  }
}
BENCHMARK(BM_GroupsFromUserDatabase);

}  // namespace
