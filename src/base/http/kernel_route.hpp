// What the kernel's routing table says of a destination (RTM_GETROUTE over a netlink socket, as
// `ip route get` asks): whether a connection to it stays on this machine or its link, whatever
// the interface list holds. A local route (`ip route add local 10.66.0.0/24 dev lo`), an address
// of an interface, a broadcast or a multicast address all answer kThisMachine.
//
//   http::kernel_route(address, length) == http::RouteKind::kThisMachine   // 127.0.0.1
//   http::kernel_route(address, length) == http::RouteKind::kElsewhere     // via a gateway
//
// The route is asked as the connection will be made: with its protocol and ports, since policy
// rules may send one port elsewhere than another (`ip rule add ipproto tcp dport 5432 lookup 100`,
// a table whose route keeps it here). Asked in the network namespace of the calling thread, with
// a bounded wait.
#pragma once

#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

namespace http {

enum class RouteKind {
  kElsewhere,    // a unicast route: the packets leave this machine
  kThisMachine,  // local, broadcast, multicast, anycast or any other kind but unicast
  kNoRoute,      // the kernel knows no way there (unreachable, prohibited): connecting fails
  kUnknown,      // the kernel could not be asked, or answered nothing readable
};

// What the connection is besides its destination: the protocol (0: not said) and, once the
// socket is bound, its source port (host order; 0: not known yet).
struct RouteKeys {
  int protocol = IPPROTO_TCP;
  std::uint16_t source_port = 0;
};

// The route to `address` (AF_INET or AF_INET6, `length` bytes; an IPv4-mapped IPv6 address is
// asked as the IPv4 address it carries, as the kernel connects it), for a connection to its port
// (none when the port is 0) by `keys`. kUnknown for another family or a short length.
RouteKind kernel_route(const sockaddr& address, socklen_t length, RouteKeys keys = {});

}  // namespace http
