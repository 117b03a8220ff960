#include "base/process/peer_owner.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/process/internal/sock_diag.hpp"

namespace process {

namespace {

// An address of a socket identity as IPv6 bytes: an IPv4 one as its IPv4-mapped form, so that a
// client's IPv6 socket that reached an IPv4 server through ::ffff:127.0.0.1 (or the other way
// round) compares equal to the address the server sees.
std::array<std::uint8_t, 16> as_v6(std::uint8_t family, const __be32 (&address)[4]) {
  std::array<std::uint8_t, 16> bytes{};
  if (family == AF_INET) {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, address, 4);
  } else {
    std::memcpy(bytes.data(), address, 16);
  }
  return bytes;
}

}  // namespace

std::optional<uid_t> peer_owner(int connected) {
  sockaddr_storage own{};
  sockaddr_storage peer{};
  socklen_t own_size = sizeof own;
  socklen_t peer_size = sizeof peer;
  if (::getsockname(connected, reinterpret_cast<sockaddr*>(&own), &own_size) != 0 ||
      ::getpeername(connected, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0 ||
      own.ss_family != peer.ss_family)
    return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = static_cast<std::uint8_t>(own.ss_family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = ~0U;
  inet_diag_sockid& id = ask.request.id;
  // The client's socket: its own address is our peer, and it is connected to us.
  if (own.ss_family == AF_INET) {
    const auto& o = reinterpret_cast<const sockaddr_in&>(own);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    id.idiag_sport = p.sin_port;
    id.idiag_dport = o.sin_port;
    std::memcpy(id.idiag_src, &p.sin_addr, 4);
    std::memcpy(id.idiag_dst, &o.sin_addr, 4);
  } else if (own.ss_family == AF_INET6) {
    const auto& o = reinterpret_cast<const sockaddr_in6&>(own);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    id.idiag_sport = p.sin6_port;
    id.idiag_dport = o.sin6_port;
    std::memcpy(id.idiag_src, &p.sin6_addr, 16);
    std::memcpy(id.idiag_dst, &o.sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  std::optional<uid_t> owner;
  const bool answered = internal::sock_diag_dump(&ask, sizeof ask, [&](const nlmsghdr& header) {
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      return;
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
    // The kernel answers with the client socket's own family, which may differ from the
    // server's (an IPv6 client socket connected to an IPv4-mapped address).
    if (socket->id.idiag_sport == id.idiag_sport && socket->id.idiag_dport == id.idiag_dport &&
        as_v6(socket->idiag_family, socket->id.idiag_src) ==
            as_v6(ask.request.sdiag_family, id.idiag_src) &&
        socket->idiag_inode != 0)  // a closed socket the kernel keeps (TIME_WAIT) is nobody's
      owner = socket->idiag_uid;
  });
  return answered ? owner : std::nullopt;
}

}  // namespace process
