#include "base/process/peer_owner.hpp"

#include <cstdint>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/process/internal/sock_diag.hpp"

namespace process {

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
    if (socket->id.idiag_sport == id.idiag_sport && socket->id.idiag_dport == id.idiag_dport &&
        std::memcmp(socket->id.idiag_src, id.idiag_src, sizeof id.idiag_src) == 0 &&
        socket->idiag_inode != 0)  // a closed socket the kernel keeps (TIME_WAIT) is nobody's
      owner = socket->idiag_uid;
  });
  return answered ? owner : std::nullopt;
}

}  // namespace process
