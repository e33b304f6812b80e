#include "platform/peer_credentials.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file_handle.h"

namespace kx::platform {
namespace {

// Kernel socket states without a full socket behind them, whose entries
// report user 0 whoever made the connection: never an answer.
constexpr uint8_t kTcpTimeWait = 6;     // TCP_TIME_WAIT
constexpr uint8_t kTcpNewSynRecv = 12;  // TCP_NEW_SYN_RECV

std::optional<Caller> UnixPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
    return std::nullopt;
  }
  Caller caller;
  caller.uid = cred.uid;
  caller.groups.push_back(cred.gid);
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // ERANGE says how many there are; anything else leaves the primary
    // group alone, which grants no more than the kernel would.
    if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size()) return std::nullopt;
    groups.resize(bytes / sizeof(gid_t));
  }
  for (gid_t gid : groups) {
    if (!caller.InGroup(gid)) caller.groups.push_back(gid);
  }
  return caller;
}

// The owner of the TCP socket on this machine whose local end is `peer` and
// whose remote end is `local`: the client's side of our connection.
std::optional<uint32_t> TcpSocketOwner(const sockaddr_in& peer, const sockaddr_in& local) {
  FileHandle nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, by its address
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0U;
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  std::memcpy(query.request.id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
  std::memcpy(query.request.id.idiag_dst, &local.sin_addr, sizeof local.sin_addr);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof query)) return std::nullopt;

  alignas(nlmsghdr) char buffer[8192];
  ssize_t got;
  do {
    got = ::recv(nl.get(), buffer, sizeof buffer, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return std::nullopt;
  int left = static_cast<int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: not found
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (msg->idiag_state == kTcpTimeWait || msg->idiag_state == kTcpNewSynRecv) {
      return std::nullopt;
    }
    // A socket its process has closed lives on without an owner (inode 0)
    // until the connection ends, and its entry reports user 0: no answer.
    if (msg->idiag_inode == 0) return std::nullopt;
    // The lookup matches by address; check that it found what was asked.
    if (msg->id.idiag_sport != peer.sin_port || msg->id.idiag_dport != local.sin_port ||
        std::memcmp(msg->id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr) != 0 ||
        std::memcmp(msg->id.idiag_dst, &local.sin_addr, sizeof local.sin_addr) != 0) {
      return std::nullopt;
    }
    return msg->idiag_uid;
  }
  return std::nullopt;
}

std::optional<Caller> TcpPeer(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  // On this machine: a loopback address, or the very address it reached us
  // on (a connection to one of our own addresses). Anything else is another
  // machine, whose socket table is not ours to ask.
  const bool loopback = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
  if (!loopback && peer.sin_addr.s_addr != local.sin_addr.s_addr) return std::nullopt;
  const std::optional<uint32_t> uid = TcpSocketOwner(peer, local);
  if (!uid) return std::nullopt;
  // Root and this process's own user are never checked: the user database
  // (a read of the group file) is not worth asking for their groups.
  if (*uid == 0 || *uid == ::geteuid()) return Caller{*uid, {}};
  return UserFromDatabase(*uid);
}

}  // namespace

std::optional<Caller> LinuxPeerCredentials::CallerOf(int fd) const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  if (local.ss_family == AF_UNIX) return UnixPeer(fd);
  if (local.ss_family == AF_INET) return TcpPeer(fd);
  return std::nullopt;
}

}  // namespace kx::platform
