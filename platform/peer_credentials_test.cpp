#include "platform/peer_credentials.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/socket.h"

namespace kx::platform {
namespace {

// A listener on loopback and one connection to it: both ends.
struct LoopbackPair {
  Socket listener = Socket::NewTcp();
  Socket client = Socket::NewTcp();
  Socket server;

  // One thread can do all this in turn: the kernel completes the connection from the listener's
  // queue, so Connect returns before Accept is called.
  LoopbackPair() {
    listener.Bind("127.0.0.1", 0);
    listener.Listen();
    client.Connect("127.0.0.1", listener.LocalPort());
    server = listener.Accept();
  }
};

TEST(LinuxPeerCredentials, LoopbackTcpPeerIsTheUserThatMadeTheClientSocket) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.server.valid());
  const LinuxPeerCredentials peers;
  const std::optional<Caller> caller = peers.CallerOf(pair.server.fd());
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(caller->uid, ::geteuid());
  // The other way round: the service's own socket is ours too.
  ASSERT_TRUE(peers.CallerOf(pair.client.fd()).has_value());
  EXPECT_EQ(peers.CallerOf(pair.client.fd())->uid, ::geteuid());
}

TEST(LinuxPeerCredentials, LoopbackTcpPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Socket listener = Socket::NewTcp();
  listener.Bind("127.0.0.1", 0);
  listener.Listen();
  // Read before the fork, so that the child has the port in its copy of memory.
  const uint16_t port = listener.LocalPort();
  int ready[2], done[2];  // child to parent, parent to child
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups change first: once the user is no longer root, the process may not switch to another
    // group.
    if (::setresgid(4343, 4343, 4343) != 0 || ::setresuid(4242, 4242, 4242) != 0) ::_exit(3);
    // Created after the switch, so the socket belongs to user 4242; one made earlier would belong
    // to root.
    Socket client = Socket::NewTcp();
    client.Connect("127.0.0.1", port);
    char byte = client.LastError() == 0 ? 1 : 0;
    (void)!::write(ready[1], &byte, 1);
    // Stays connected until the parent has asked.
    char answer;
    (void)!::read(done[0], &answer, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  Socket server = listener.Accept();
  // Asked while the child still waits on its pipe, because the lookup needs the client's socket to
  // be open.
  const std::optional<Caller> caller = LinuxPeerCredentials().CallerOf(server.fd());
  (void)!::write(done[1], "x", 1);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(byte, 1);
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(caller->uid, 4242u);
}

TEST(LinuxPeerCredentials, LocalSocketPeerWithItsGroups) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Socket a(fds[0]), b(fds[1]);
  const std::optional<Caller> caller = LinuxPeerCredentials().CallerOf(a.fd());
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(caller->uid, ::geteuid());
  EXPECT_TRUE(caller->InGroup(::getegid()));
  // A size of 0 makes getgroups return the count alone; the second call fills the list.
  std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  for (gid_t g : groups) EXPECT_TRUE(caller->InGroup(g)) << g;
}

TEST(LinuxPeerCredentials, NoCallerForASocketWithoutPeer) {
  Socket unconnected = Socket::NewTcp();
  // A TCP socket has an address family before it connects, so this one fails at the peer's
  // address, while -1 fails at the first call.
  EXPECT_FALSE(LinuxPeerCredentials().CallerOf(unconnected.fd()).has_value());
  EXPECT_FALSE(LinuxPeerCredentials().CallerOf(-1).has_value());
}

}  // namespace
}  // namespace kx::platform
