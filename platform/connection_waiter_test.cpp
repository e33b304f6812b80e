/*
 * Runs ConnectionWaiter against a real loopback listener: one connection among two waiters, the
 * wake signal, and a missing socket. Waiters are locals of each test and go before the fixture's
 * socket and signal, which they only borrow.
 */
#include "platform/connection_waiter.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>

namespace kx::platform {
namespace {

using Event = ConnectionWaiter::Event;
using namespace std::chrono_literals;

class ConnectionWaiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listening_ = Socket::NewTcp();
    // Port 0 lets the system choose a free port; Connect asks for it by LocalPort().
    listening_.Bind("127.0.0.1", 0);
    listening_.Listen();
    // Otherwise the second accept, with nothing pending, would block instead of giving EAGAIN.
    listening_.SetNonBlocking();
    ASSERT_EQ(listening_.LastError(), 0) << listening_.LastErrorText();
  }

  Socket Connect() {
    Socket client = Socket::NewTcp();
    client.Connect("127.0.0.1", listening_.LocalPort());
    EXPECT_EQ(client.LastError(), 0) << client.LastErrorText();
    return client;
  }

  Socket listening_;
  WakeSignal wake_;
};

TEST_F(ConnectionWaiterTest, OneConnectionIsAcceptedOnceAmongWaiters) {
  ConnectionWaiter first(listening_, wake_);
  ConnectionWaiter second(listening_, wake_);
  Socket client = Connect();
  ASSERT_EQ(first.Wait(), Event::kConnection);
  EXPECT_TRUE(first.Accept().valid());
  // Taken already: the other waiter's accept finds nothing and says so.
  EXPECT_FALSE(second.Accept().valid());
  EXPECT_EQ(second.LastError(), EAGAIN);
}

TEST_F(ConnectionWaiterTest, WakeSignalReleasesEveryWaiterWhileSet) {
  ConnectionWaiter first(listening_, wake_);
  ConnectionWaiter second(listening_, wake_);
  auto blocked = std::async(std::launch::async, [&] { return first.Wait(); });
  // Still waiting after 100 ms: nothing is pending and the signal is clear.
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  wake_.Set();
  wake_.Set();  // setting twice needs one clear
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), Event::kWake);
  EXPECT_EQ(second.Wait(), Event::kWake);
  // The wake signal wins over a pending connection.
  Socket client = Connect();
  // Wait accepts nothing, so the connection stays queued and is found after Clear.
  EXPECT_EQ(first.Wait(), Event::kWake);

  wake_.Clear();
  EXPECT_EQ(first.Wait(), Event::kConnection);
}

TEST_F(ConnectionWaiterTest, WaiterWithoutListeningSocketFails) {
  Socket none;
  // No epoll instance is made here, so Wait returns instead of blocking.
  ConnectionWaiter waiter(none, wake_);
  EXPECT_EQ(waiter.Wait(), Event::kFailed);
}

}  // namespace
}  // namespace kx::platform
