// What the kernel's routing table says of a destination (RTM_GETROUTE over a netlink socket, as
// `ip route get` asks): whether a connection to it stays on this machine or its link, whatever
// the interface list holds. A local route (`ip route add local 10.66.0.0/24 dev lo`), an address
// of an interface, a broadcast or a multicast address all answer kThisMachine.
//
//   http::kernel_route(address, length) == http::RouteKind::kThisMachine   // 127.0.0.1
//   http::kernel_route(address, length) == http::RouteKind::kElsewhere     // via a gateway
//
// Asked in the network namespace of the calling thread, with a bounded wait.
#pragma once

#include <sys/socket.h>

namespace http {

enum class RouteKind {
  kElsewhere,    // a unicast route: the packets leave this machine
  kThisMachine,  // local, broadcast, multicast, anycast or any other kind but unicast
  kNoRoute,      // the kernel knows no way there (unreachable, prohibited): connecting fails
  kUnknown,      // the kernel could not be asked, or answered nothing readable
};

// The route to `address` (AF_INET or AF_INET6, `length` bytes; an IPv4-mapped IPv6 address is
// asked as the IPv4 address it carries, as the kernel connects it). kUnknown for another family
// or a short length.
RouteKind kernel_route(const sockaddr& address, socklen_t length);

}  // namespace http
