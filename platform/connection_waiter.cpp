/*
 * Lets threads block in epoll until a connection or a wake signal arrives. The signal is an
 * eventfd that Wait sees but never reads, so it stays readable and releases each waiter until
 * Clear drains it. Wait remembers which listening socket was ready, and Accept takes from that
 * one.
 */
#include "platform/connection_waiter.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace kx::platform {

WakeSignal::WakeSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeSignal::~WakeSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeSignal::Set() {
  // A second Set writes nothing, so the counter stays at 1 and one Clear undoes any number of
  // Sets.
  if (set_ || fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t n;
  do {
    n = ::write(fd_, &one, sizeof one);
  } while (n < 0 && errno == EINTR);
  set_ = true;
}

void WakeSignal::Clear() {
  if (!set_ || fd_ < 0) return;
  uint64_t value;
  ssize_t n;
  do {
    n = ::read(fd_, &value, sizeof value);
  } while (n < 0 && errno == EINTR);
  set_ = false;
}

ConnectionWaiter::ConnectionWaiter(const Socket& listening, const WakeSignal& wake,
                                   const Socket* also)
    : listen_fd_(listening.fd()), also_fd_(also != nullptr ? also->fd() : -1) {
  // epoll_fd_ stays -1 on each early return, which Wait reports as kFailed.
  if (listen_fd_ < 0 || !wake.valid()) return;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return;
  // EPOLLEXCLUSIVE: a connection wakes one waiter (rarely a few), not all.
  epoll_event connection{};
  connection.events = EPOLLIN | EPOLLEXCLUSIVE;
  connection.data.fd = listen_fd_;
  epoll_event woken{};
  // Not exclusive: the signal has to wake each waiter.
  woken.events = EPOLLIN;
  woken.data.fd = wake.fd();
  epoll_event also_connection = connection;
  also_connection.data.fd = also_fd_;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &connection) != 0 ||
      ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake.fd(), &woken) != 0 ||
      (also_fd_ >= 0 && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, also_fd_, &also_connection) != 0)) {
    ::close(epoll_fd_);
    epoll_fd_ = -1;
  }
}

ConnectionWaiter::~ConnectionWaiter() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

ConnectionWaiter::Event ConnectionWaiter::Wait() {
  if (epoll_fd_ < 0) return Event::kFailed;
  epoll_event events[3];
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events, 3, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Event::kFailed;
    }
    int ready = -1;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      // Only the wake descriptor is left. Returning at once makes it win even when a listening
      // socket came earlier in the array.
      if (fd != listen_fd_ && fd != also_fd_) return Event::kWake;
      // Level-triggered: when both have connections, the other one wakes
      // the next wait.
      ready = fd;
    }
    if (ready >= 0) {
      ready_fd_ = ready;
      return Event::kConnection;
    }
  }
}

Socket ConnectionWaiter::Accept() {
  int fd;
  do {
    // Before the first Wait finds a connection there is no ready socket, so the main one is tried.
    fd = ::accept4(ready_fd_ >= 0 ? ready_fd_ : listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  last_error_ = fd < 0 ? errno : 0;
  return Socket(fd);
}

}  // namespace kx::platform
