#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/error.h"

namespace kx::platform {
namespace {

// Descriptors taken from one message of a local socket: a client passes
// one; room for a few more lets the surplus be closed instead of the
// message's control data being cut (which the peer could use to make the
// first one vanish unnoticed).
constexpr size_t kMaxPassedDescriptors = 4;

// The address of a dotted IPv4 text and a port; false when the text is no
// IPv4 address.
bool ToAddress(std::string_view ipv4_address, uint16_t port, sockaddr_in* addr) {
  addr->sin_family = AF_INET;
  addr->sin_port = htons(port);
  const std::string text(ipv4_address);
  return ::inet_pton(AF_INET, text.c_str(), &addr->sin_addr) == 1;
}

// poll(2) on one descriptor for `events`; true when one of them (or an
// error or hang-up, which the next call reports) is pending. Restarts after
// signals with the time that is left.
bool PollOne(int fd, short events, int timeout_ms, int* error) {
  if (fd < 0) {  // poll(2) would just wait out the time on a closed socket
    *error = EBADF;
    return false;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd p{fd, events, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int rc = ::poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
    if (rc > 0) {
      if (p.revents & POLLNVAL) {
        *error = EBADF;
        return false;
      }
      return true;
    }
    if (rc == 0) {
      *error = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) {
      *error = errno;
      return false;
    }
  }
}

}  // namespace

bool IsIPv4Address(std::string_view text) {
  in_addr addr{};
  const std::string copy(text);
  return ::inet_pton(AF_INET, copy.c_str(), &addr) == 1;
}

Socket Socket::NewTcp() {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) s.last_error_ = errno;
  return s;
}

Socket Socket::ConnectLocal(std::string_view path) {
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    s.last_error_ = errno;
    return s;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    Socket failed;
    failed.last_error_ = ENAMETOOLONG;
    return failed;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc;
  do {
    rc = ::connect(s.fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Socket failed;
    failed.last_error_ = errno;
    return failed;
  }
  return s;
}

Socket::~Socket() { Close(); }

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      last_error_(other.last_error_),
      send_timeout_ms_(other.send_timeout_ms_),
      receive_timeout_ms_(other.receive_timeout_ms_),
      received_(std::move(other.received_)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    last_error_ = other.last_error_;
    send_timeout_ms_ = other.send_timeout_ms_;
    receive_timeout_ms_ = other.receive_timeout_ms_;
    received_ = std::move(other.received_);
  }
  return *this;
}

bool Socket::Fail(int errnum) {
  last_error_ = errnum;
  return false;
}

std::string Socket::LastErrorText() const { return ErrnoText(last_error_); }

void Socket::SetLinger(bool on, int milliseconds) {
  linger l{};
  l.l_onoff = on ? 1 : 0;
  l.l_linger = (milliseconds + 999) / 1000;
  last_error_ = ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : errno;
}

void Socket::SetReuseAddress() {
  const int on = 1;
  last_error_ = ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : errno;
}

void Socket::Bind(std::string_view ipv4_address, uint16_t port) {
  sockaddr_in addr{};
  if (!ToAddress(ipv4_address, port, &addr)) {
    Fail(EINVAL);
    return;
  }
  last_error_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

void Socket::Connect(std::string_view ipv4_address, uint16_t port) {
  sockaddr_in addr{};
  if (!ToAddress(ipv4_address, port, &addr)) {
    Fail(EINVAL);
    return;
  }
  last_error_ =
      ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
}

uint16_t Socket::LocalPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

void Socket::Listen() { last_error_ = ::listen(fd_, SOMAXCONN) == 0 ? 0 : errno; }

void Socket::SetNoDelay() {
  const int on = 1;
  last_error_ = ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 ? 0 : errno;
}

void Socket::SetNonBlocking() {
  const int flags = ::fcntl(fd_, F_GETFL);
  last_error_ = (flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0) ? 0 : errno;
}

bool Socket::CanRead(int timeout_ms) {
  int error = 0;
  if (!PollOne(fd_, POLLIN, timeout_ms, &error)) return Fail(error);
  last_error_ = 0;
  return true;
}

Socket::ReadWait Socket::CanReadUnlessWoken(int wake_fd, int timeout_ms) {
  if (fd_ < 0) {
    Fail(EBADF);
    return ReadWait::kNotReady;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const int rc = ::poll(p, 2, left.count() < 0 ? 0 : static_cast<int>(left.count()));
    if (rc > 0) {
      if (p[1].revents != 0) {
        last_error_ = 0;
        return ReadWait::kWoken;
      }
      if (p[0].revents & POLLNVAL) {
        Fail(EBADF);
        return ReadWait::kNotReady;
      }
      last_error_ = 0;
      return ReadWait::kReady;
    }
    if (rc == 0) {
      Fail(ETIMEDOUT);
      return ReadWait::kNotReady;
    }
    if (errno != EINTR) {
      Fail(errno);
      return ReadWait::kNotReady;
    }
  }
}

bool Socket::CanWrite(int timeout_ms) {
  int error = 0;
  if (!PollOne(fd_, POLLOUT, timeout_ms, &error)) return Fail(error);
  last_error_ = 0;
  return true;
}

Socket Socket::Accept() {
  int fd;
  do {
    fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    Fail(errno);
    return Socket();
  }
  last_error_ = 0;
  return Socket(fd);
}

void Socket::SetTimeouts(int send_ms, int receive_ms) {
  send_timeout_ms_ = send_ms;
  receive_timeout_ms_ = receive_ms;
}

ssize_t Socket::ReceiveOnce(char* buffer, size_t capacity) {
  // recvmsg rather than recv: on a local socket a descriptor may come with
  // the bytes, and one that is not taken here would be lost (or, with
  // MSG_CMSG_CLOEXEC forgotten, leak into children).
  iovec io{buffer, capacity};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)];
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      FileHandle passed(fd);
      if (!received_.valid()) received_ = std::move(passed);  // the rest close here
    }
  }
  return n;
}

size_t Socket::Receive(char* buffer, size_t capacity, int timeout_ms) {
  // Try first and wait only when nothing is there yet: a request has mostly
  // arrived by the time its connection is accepted.
  ssize_t n = ReceiveOnce(buffer, capacity);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    if (!CanRead(timeout_ms < 0 ? receive_timeout_ms_ : timeout_ms)) return 0;
    n = ReceiveOnce(buffer, capacity);
  }
  if (n < 0) {
    // Readable but nothing there after all (a spurious wake-up): report it
    // as a time-out rather than blocking past the caller's limit.
    Fail(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
    return 0;
  }
  if (n == 0) {
    Fail(ECONNRESET);
    return 0;
  }
  last_error_ = 0;
  return static_cast<size_t>(n);
}

bool Socket::Send(std::string_view data, bool more) {
  // One deadline for the whole call: a peer that takes a byte now and then
  // gains no time by it.
  return SendBy(
      data, std::chrono::steady_clock::now() + std::chrono::milliseconds(send_timeout_ms_), more);
}

bool Socket::SendBy(std::string_view data, std::chrono::steady_clock::time_point deadline,
                    bool more) {
  using Clock = std::chrono::steady_clock;
  // MSG_NOSIGNAL: a peer that went away must give EPIPE here, not kill the
  // process with SIGPIPE.
  const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
  // Try first and wait only when the socket's buffer is full: most replies
  // fit at once, and a poll per piece would double the system calls.
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), flags);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Fail(ETIMEDOUT);
      if (!CanWrite(static_cast<int>(left))) return false;
    } else if (errno != EINTR) {
      return Fail(errno);
    }
  }
  last_error_ = 0;
  return true;
}

bool Socket::SendWithDescriptor(std::string_view data, int fd) {
  if (data.empty()) return Fail(EINVAL);  // a descriptor needs a byte to travel with
  iovec io{const_cast<char*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  for (;;) {
    if (!CanWrite(send_timeout_ms_)) return false;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return Send(data.substr(static_cast<size_t>(n)));
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(errno);
  }
}

bool Socket::WaitSent(std::chrono::steady_clock::time_point deadline) {
  // The system tells no event for an emptied send queue: it is looked at,
  // at once (where a reading peer has taken all by now) and then at
  // growing intervals.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int held = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &held) != 0 || held == 0) return true;
    if (HungUp()) return Fail(ECONNRESET);  // what is held will never be taken
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail(ETIMEDOUT);
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::string Socket::RemoteAddress() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sin_family != AF_INET) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

bool Socket::HungUp() {
  if (fd_ < 0) return true;
  pollfd p{fd_, 0, 0};  // POLLHUP and POLLERR are reported unasked
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool Socket::PeerEnded(bool end_of_stream_counts) const {
  if (fd_ < 0) return true;
  pollfd p{fd_, static_cast<short>(end_of_stream_counts ? POLLRDHUP : 0), 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL | POLLRDHUP)) != 0;
}

void Socket::Shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::ShutdownSend() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::Close() {
  received_.Reset();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace kx::platform
