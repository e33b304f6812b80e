// Several threads waiting for connections on one listening socket.
//
// Each thread has a ConnectionWaiter of its own; the system wakes one of
// them per incoming connection (not all, as a poll shared by every thread
// would), and that thread accepts and serves it with no hand-over to another
// thread. A WakeSignal shared by the waiters releases all of them at once
// while it is set, so that they can look at their orders (pause, stop).
//
//   WakeSignal wake;
//   // on each serving thread:
//   ConnectionWaiter waiter(listening, wake);
//   for (;;) {
//     if (waiter.Wait() != ConnectionWaiter::Event::kConnection) { ...look at orders... }
//     Socket client = waiter.Accept();
//     if (client.valid()) ...serve...
//   }
#ifndef KX_PLATFORM_CONNECTION_WAITER_H_
#define KX_PLATFORM_CONNECTION_WAITER_H_

#include "platform/socket.h"

namespace kx::platform {

// Readable (and so waking every ConnectionWaiter) while set. Set and Clear
// may be called from any thread; calls must not overlap (the owner
// serialises them under its own lock).
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // False when the system gave no descriptor; waiters then fail at once.
  bool valid() const { return fd_ >= 0; }
  void Set();
  void Clear();
  int fd() const { return fd_; }

 private:
  int fd_;
  bool set_ = false;
};

class ConnectionWaiter {
 public:
  enum class Event {
    kConnection,  // a connection may be pending: Accept
    kWake,        // the wake signal is set
    kFailed,      // the wait itself failed (no descriptor, a closed socket)
  };

  // `listening` must be non-blocking (a connection may be taken by another
  // thread between the wake-up and the accept) and, like `wake`, outlive
  // this object. `also`, when given, is a second listening socket of the
  // same kind (a local socket beside the TCP port), waited on alike.
  ConnectionWaiter(const Socket& listening, const WakeSignal& wake, const Socket* also = nullptr);
  ~ConnectionWaiter();
  ConnectionWaiter(const ConnectionWaiter&) = delete;
  ConnectionWaiter& operator=(const ConnectionWaiter&) = delete;

  // Blocks until a connection is pending or the wake signal is set; the
  // wake signal wins when both are.
  Event Wait();
  // The next pending connection, on the socket the last Wait found one on,
  // as a blocking socket; an invalid Socket when another thread took it or
  // accept failed (LastError() says which).
  Socket Accept();
  // errno of the last failed Accept: EAGAIN when another thread was first.
  int LastError() const { return last_error_; }

 private:
  int listen_fd_;
  int also_fd_ = -1;
  int ready_fd_ = -1;  // where the last Wait found a connection
  int last_error_ = 0;
  int epoll_fd_ = -1;
};

}  // namespace kx::platform

#endif  // KX_PLATFORM_CONNECTION_WAITER_H_
