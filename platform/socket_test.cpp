#include "platform/socket.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>

namespace kx::platform {
namespace {

// A listening socket on a free loopback port.
Socket Listening() {
  Socket s = Socket::NewTcp();
  s.SetReuseAddress();
  // Port 0 lets the system pick a free port, so tests running side by side do not collide;
  // LocalPort() later tells which one it was.
  s.Bind("127.0.0.1", 0);
  EXPECT_EQ(s.LastError(), 0) << s.LastErrorText();
  s.Listen();
  EXPECT_EQ(s.LastError(), 0) << s.LastErrorText();
  return s;
}

// A connected pair: client and accepted server side.
std::pair<Socket, Socket> Pair(Socket& listener) {
  Socket client = Socket::NewTcp();
  // The system completes the connection from the listen backlog, so this returns before Accept
  // runs and one thread can play both sides.
  client.Connect("127.0.0.1", listener.LocalPort());
  EXPECT_EQ(client.LastError(), 0) << client.LastErrorText();
  // The listener is a blocking socket, so this bounded wait keeps Accept from hanging if no
  // connection arrives.
  EXPECT_TRUE(listener.CanRead(5000));
  Socket server = listener.Accept();
  EXPECT_TRUE(server.valid()) << listener.LastErrorText();
  return {std::move(client), std::move(server)};
}

TEST(IsIPv4Address, DottedQuadsOnly) {
  EXPECT_TRUE(IsIPv4Address("127.0.0.1"));
  EXPECT_TRUE(IsIPv4Address("0.0.0.0"));
  for (const char* bad : {"", "localhost", "256.0.0.1", "1.2.3", "::1", "127.0.0.1 "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsIPv4Address(bad));
  }
}

TEST(Socket, SendAndReceiveOverLoopback) {
  Socket listener = Listening();
  ASSERT_NE(listener.LocalPort(), 0);
  auto [client, server] = Pair(listener);
  EXPECT_EQ(server.RemoteAddress(), "127.0.0.1");

  ASSERT_TRUE(client.Send("abc", /*more=*/true));
  ASSERT_TRUE(client.Send(std::string("d\0e", 3)));
  std::string got;
  // TCP keeps no message boundaries: the two sends may arrive as one piece or several, so the loop
  // collects until all 3 + 3 bytes are there.
  char buffer[16];
  while (got.size() < 6) {
    const size_t n = server.Receive(buffer, sizeof buffer, 5000);
    ASSERT_GT(n, 0u) << server.LastErrorText();
    got.append(buffer, n);
  }
  EXPECT_EQ(got, std::string("abcd\0e", 6));
}

TEST(Socket, ReceiveReportsTimeOutAndPeerClose) {
  Socket listener = Listening();
  auto [client, server] = Pair(listener);
  char buffer[4];
  EXPECT_EQ(server.Receive(buffer, sizeof buffer, 10), 0u);
  EXPECT_EQ(server.LastError(), ETIMEDOUT);
  client.Close();
  EXPECT_EQ(server.Receive(buffer, sizeof buffer, 5000), 0u);
  EXPECT_EQ(server.LastError(), ECONNRESET);
}

TEST(Socket, AWakeDescriptorEndsTheWaitForData) {
  Socket listener = Listening();
  auto [client, server] = Pair(listener);
  int wake[2];
  ASSERT_EQ(::pipe(wake), 0);
  using Wait = Socket::ReadWait;
  EXPECT_EQ(server.CanReadUnlessWoken(wake[0], 10), Wait::kNotReady);
  EXPECT_EQ(server.LastError(), ETIMEDOUT);
  EXPECT_EQ(server.CanReadUnlessWoken(-1, 10), Wait::kNotReady);
  ASSERT_EQ(::write(wake[1], "x", 1), 1);
  EXPECT_EQ(server.CanReadUnlessWoken(wake[0], 60000), Wait::kWoken);
  ASSERT_TRUE(client.Send("a"));
  EXPECT_EQ(server.CanReadUnlessWoken(wake[0], 60000), Wait::kWoken);  // both: the wake wins
  EXPECT_EQ(server.CanReadUnlessWoken(-1, 60000), Wait::kReady);
  ::close(wake[0]);
  ::close(wake[1]);
}

TEST(Socket, SecondListenerOnSamePortIsRefusedDespiteReuseAddress) {
  Socket first = Listening();
  Socket second = Socket::NewTcp();
  second.SetReuseAddress();
  second.Bind("127.0.0.1", first.LocalPort());
  EXPECT_EQ(second.LastError(), EADDRINUSE);
  // A failed bind leaves the socket without a port, which getsockname reports as 0.
  EXPECT_EQ(second.LocalPort(), 0);
}

TEST(Socket, ShutdownFromAnotherThreadWakesABlockedReader) {
  Socket listener = Listening();
  auto [client, server] = Pair(listener);
  auto reader = std::async(std::launch::async, [&server = server] {
    char buffer[4];
    return server.Receive(buffer, sizeof buffer, 60000);
  });
  // The reader may not have reached its wait yet. Either order passes, because a receive begun
  // after the shutdown sees the end of the stream at once.
  server.Shutdown();
  // Must stay well below the reader's 60000 ms, or a reader that merely timed out would look like
  // one that was woken.
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0u);
}

TEST(Socket, FailedSocketReportsErrorsInsteadOfThrowing) {
  Socket none;
  EXPECT_FALSE(none.valid());
  // The data must not be empty: Send makes no system call for empty data and would report success
  // even here.
  EXPECT_FALSE(none.Send("x"));
  EXPECT_NE(none.LastError(), 0);
  char buffer[1];
  EXPECT_EQ(none.Receive(buffer, 1, 0), 0u);
  EXPECT_FALSE(none.Accept().valid());
  EXPECT_EQ(none.LocalPort(), 0);
  EXPECT_EQ(none.RemoteAddress(), "");
}

}  // namespace
}  // namespace kx::platform
