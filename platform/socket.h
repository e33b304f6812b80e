// A blocking IPv4 TCP socket over POSIX sockets.
//
// Every wait is a poll(2) with a time-out, so no call blocks longer than it
// was told to. Failures do not throw: each operation records errno in
// LastError() (0 = none) and returns a neutral value, because the listener
// and the connection decide per call site what a failure means (a port in
// use is logged, a broken client just ends its connection).
//
// A Socket owns its descriptor and closes it on destruction; it is movable,
// not copyable. One thread uses a socket at a time, with one exception:
// Shutdown() may be called from another thread to wake a reader blocked in
// CanRead() or Receive(), as long as the socket is not destroyed meanwhile.
#ifndef KX_PLATFORM_SOCKET_H_
#define KX_PLATFORM_SOCKET_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_handle.h"

namespace kx::platform {

// True for a dotted IPv4 address such as "127.0.0.1".
bool IsIPv4Address(std::string_view text);

class Socket {
 public:
  // A new, unbound TCP socket. When the system refuses one, valid() is false
  // and LastError() says why; every later operation then fails with EBADF.
  static Socket NewTcp();

  // A blocking connection to the local (AF_UNIX stream) socket at `path`;
  // when it fails, valid() is false and LastError() says why.
  static Socket ConnectLocal(std::string_view path);

  // An empty socket that owns nothing.
  Socket() = default;
  // Adopts a descriptor (such as one from accept); closes it on destruction.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // errno of the last failed operation, 0 when the last one succeeded.
  int LastError() const { return last_error_; }
  // One line describing LastError() ("Address already in use").
  std::string LastErrorText() const;

  // SO_LINGER: close waits up to `milliseconds` (rounded up to whole
  // seconds) for unsent data; 0 with `on` resets the connection at close,
  // dropping what is unsent.
  void SetLinger(bool on, int milliseconds);
  // SO_REUSEADDR, so that a restarted listener can bind while connections
  // of its predecessor sit in TIME_WAIT; a second live listener is still
  // refused.
  void SetReuseAddress();
  void Bind(std::string_view ipv4_address, uint16_t port);
  // The port the socket is bound to (getsockname), 0 when it is not bound.
  uint16_t LocalPort() const;
  // Listens with the largest backlog the system allows (SOMAXCONN).
  void Listen();
  // Connects to a listening socket, blocking until the system answers.
  void Connect(std::string_view ipv4_address, uint16_t port);
  // TCP_NODELAY: a short last piece leaves at once instead of waiting for
  // the acknowledgement of the pieces before it (which the peer may delay
  // by tens of milliseconds). For streams sent in pieces.
  void SetNoDelay();
  // Makes accept return at once instead of blocking when a pending
  // connection vanished between the readability wait and the accept.
  void SetNonBlocking();

  // Waits up to `timeout_ms` for data, a pending connection, or the end of
  // the stream. False on time-out or error.
  bool CanRead(int timeout_ms);
  // Waits up to `timeout_ms` until a send would not block.
  bool CanWrite(int timeout_ms);
  // Waits as CanRead does, but ends early when `wake_fd` (an eventfd, a
  // pipe; ignored when negative) becomes readable: kWoken then, and when
  // both are ready at once. kNotReady on time-out or error (LastError()).
  enum class ReadWait { kReady, kWoken, kNotReady };
  ReadWait CanReadUnlessWoken(int wake_fd, int timeout_ms);

  // The next pending connection as a blocking socket; an invalid Socket
  // (with LastError() set here) when there is none or accept failed.
  Socket Accept();

  // Time-outs of a whole Send() and of Receive() when it is given no
  // time-out of its own.
  void SetTimeouts(int send_ms, int receive_ms);

  // Receives up to `capacity` bytes, waiting at most `timeout_ms` (the
  // receive time-out when negative). Returns the number received; 0 with
  // LastError() set when nothing came: ETIMEDOUT on time-out, ECONNRESET when
  // the peer closed the connection, or the system's error. On a local
  // socket, the first descriptor the peer passes along (SCM_RIGHTS) is
  // kept for TakeReceivedDescriptor; any further one is closed.
  size_t Receive(char* buffer, size_t capacity, int timeout_ms = -1);
  // The descriptor kept by Receive (an invalid handle when none came); the
  // caller owns it from now on.
  FileHandle TakeReceivedDescriptor() { return std::move(received_); }
  bool HasReceivedDescriptor() const { return received_.valid(); }

  // Sends all of `data` within the send time-out (for the whole call, not
  // each wait: a peer that reads slowly cannot stretch it). With
  // `more`, the system may hold the bytes back for the next send, so that
  // several small pieces leave as one segment. False on error or time-out.
  bool Send(std::string_view data, bool more = false);
  // The same by `deadline` instead: several sends that make one whole (a
  // reply in pieces) share it.
  bool SendBy(std::string_view data, std::chrono::steady_clock::time_point deadline,
              bool more = false);

  // Sends all of `data` over a local socket with `fd` passed along
  // (SCM_RIGHTS) in its first piece. False on error or time-out.
  bool SendWithDescriptor(std::string_view data, int fd);

  // Waits until the peer has taken everything sent (the system holds none
  // of it unacknowledged or unsent), at most until `deadline`; false when
  // bytes are still held then. A peer whose buffer is full waits here.
  bool WaitSent(std::chrono::steady_clock::time_point deadline);

  // The peer's address as dotted text, empty when unknown.
  std::string RemoteAddress() const;

  // True when the connection can carry nothing more either way: reset by
  // the peer, or shut down here (Shutdown). A peer that only closed its
  // sending side (end of stream) is not hung up; a peer that closed the
  // whole socket is seen once a send has drawn its reset. Does not wait.
  bool HungUp();

  // True when the peer has reset the connection, or, with
  // `end_of_stream_counts`, closed its sending side (or the whole socket,
  // which a TCP peer cannot be told from that). Does not wait, reads
  // nothing; unlike the rest, may be called from another thread while the
  // socket's own thread uses it (not while it is destroyed).
  bool PeerEnded(bool end_of_stream_counts) const;

  // shutdown(2) in both directions: wakes a blocked reader, which then sees
  // the end of the stream. The descriptor stays open until Close().
  void Shutdown();
  // shutdown(2) of the sending side only: the peer sees the end of the
  // stream while this side can still read what it sends.
  void ShutdownSend();
  void Close();

 private:
  bool Fail(int errnum);
  // One recvmsg without waiting; keeps a passed descriptor (see Receive).
  ssize_t ReceiveOnce(char* buffer, size_t capacity);

  int fd_ = -1;
  int last_error_ = 0;
  int send_timeout_ms_ = 5000;
  int receive_timeout_ms_ = 5000;
  FileHandle received_;
};

}  // namespace kx::platform

#endif  // KX_PLATFORM_SOCKET_H_
