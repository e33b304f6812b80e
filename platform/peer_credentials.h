// Who is at the other end of a connection: the user behind the peer's
// socket, when the peer is on this machine.
//
//   LinuxPeerCredentials peers;
//   std::optional<Caller> caller = peers.CallerOf(connection.fd());
//   if (!caller) ...   // not from this machine, or it could not be told
//
// Loopback TCP: the kernel's socket table (NETLINK_SOCK_DIAG, inet_diag)
// is asked for the client's own socket, the one whose local address and port
// are the connection's remote ones; its owner is the user that created it.
// Its groups are that user's groups in the user database (the kernel keeps
// none for a TCP socket); for root and this process's own user, whose
// groups no check uses, the database is not asked and the list is empty. The table is open to every
// user: no right is needed. A connection from another machine has no known caller,
// nor has one whose client has closed its socket already (the kernel keeps
// such a socket without an owner, and reports user 0 for it): ask while the
// client still holds its end, when the connection is accepted.
//
// A local (AF_UNIX) socket: the peer credentials the kernel took when the
// client connected (SO_PEERCRED), with the groups the client had then
// (SO_PEERGROUPS).
#ifndef KX_PLATFORM_PEER_CREDENTIALS_H_
#define KX_PLATFORM_PEER_CREDENTIALS_H_

#include <optional>

#include "platform/access_check.h"

namespace kx::platform {

class PeerCredentials {
 public:
  virtual ~PeerCredentials() = default;

  // The caller behind the peer of the connected socket `fd`; nullopt when
  // the peer is not on this machine or its owner cannot be told (it closed
  // already, the lookup failed). Thread-safe; never throws but
  // std::bad_alloc.
  virtual std::optional<Caller> CallerOf(int fd) const = 0;
};

class LinuxPeerCredentials final : public PeerCredentials {
 public:
  LinuxPeerCredentials() = default;
  LinuxPeerCredentials(const LinuxPeerCredentials&) = delete;
  LinuxPeerCredentials& operator=(const LinuxPeerCredentials&) = delete;

  std::optional<Caller> CallerOf(int fd) const override;
};

}  // namespace kx::platform

#endif  // KX_PLATFORM_PEER_CREDENTIALS_H_
