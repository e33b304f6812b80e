/*
 * Exercises the listener on real socket files in a temporary folder. The tests cover the file's
 * mode and removal, which existing files Open replaces or refuses, and a file descriptor sent
 * along with request bytes. Listeners are held in scopes or temporaries, so a check placed after
 * one sees what the destructor did.
 */
#include "platform/local_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

#include "platform/error.h"
#include "tests/support/temp_dir.h"

namespace kx::platform {
namespace {

namespace fs = std::filesystem;

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

TEST(LocalListener, ListensWithItsModeAndRemovesItsFile) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/svc.sock";
  {
    const auto listener = LocalListener::Open(path, 0666);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Holds under any umask, because Open sets the mode with chmod after bind.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    Socket client = Socket::ConnectLocal(path);
    EXPECT_TRUE(client.valid()) << client.LastErrorText();
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(Socket::ConnectLocal(path).valid());
}

TEST(LocalListener, ReplacesAStaleSocketAndLeavesEverythingElse) {
  testing::TempDir dir;
  // A socket file nothing listens on: what a killed service leaves.
  const std::string stale = dir.path() + "/stale.sock";
  {
    // Bound without a listen call, so a connect is refused; closing the descriptor leaves the file
    // in place.
    Socket s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(::bind(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_TRUE(IsSocket(stale));
  // The returned listener is a temporary that ends with this statement, and its file goes with it.
  EXPECT_NO_THROW(LocalListener::Open(stale, 0600));

  const std::string file = dir.Write("plain", "keep me");
  EXPECT_THROW(LocalListener::Open(file, 0600), FileError);
  EXPECT_EQ(dir.Read("plain"), "keep me");

  const std::string live = dir.path() + "/live.sock";
  const auto first = LocalListener::Open(live, 0600);
  EXPECT_THROW(LocalListener::Open(live, 0600), FileError);
  EXPECT_TRUE(Socket::ConnectLocal(live).valid());  // the first one still serves

  // The 200 letters alone overflow sun_path, so ToAddress fails. In the next case lstat finds
  // nothing to probe and bind fails on the missing folder.
  EXPECT_THROW(LocalListener::Open(dir.path() + "/" + std::string(200, 'x'), 0600), FileError);
  EXPECT_THROW(LocalListener::Open(dir.path() + "/no/such/folder.sock", 0600), FileError);
}

TEST(LocalListener, ADescriptorTravelsWithTheBytes) {
  testing::TempDir dir;
  const auto listener = LocalListener::Open(dir.path() + "/svc.sock", 0600);
  Socket client = Socket::ConnectLocal(listener->path());
  const std::string file = dir.Write("f", "content");
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // The message in flight keeps its own reference to the open file, so fd may be closed before the
  // server receives it.
  ASSERT_TRUE(client.SendWithDescriptor("GET / HTTP/1.0\r\n\r\n", fd));
  ::close(fd);
  // The listening socket is non-blocking, so poll waits up to 5 seconds for the connection before
  // accept4 takes it.
  pollfd p{listener->socket().fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  Socket server(::accept4(listener->socket().fd(), nullptr, nullptr, SOCK_CLOEXEC));
  char buffer[64];
  const size_t n = server.Receive(buffer, sizeof buffer, 5000);
  EXPECT_EQ(std::string(buffer, n), "GET / HTTP/1.0\r\n\r\n");
  FileHandle passed = server.TakeReceivedDescriptor();
  ASSERT_TRUE(passed.valid());
  EXPECT_TRUE(::fcntl(passed.get(), F_GETFD) & FD_CLOEXEC);
  char content[16];
  // Seven bytes is the length of "content".
  EXPECT_EQ(::pread(passed.get(), content, sizeof content, 0), 7);
  EXPECT_FALSE(server.TakeReceivedDescriptor().valid());  // taken once
}

}  // namespace
}  // namespace kx::platform
