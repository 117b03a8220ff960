#include "base/http/kernel_route.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

namespace http {

namespace {

// The destination as the kernel routes it: its family, address bytes and port (network order;
// 0: none given).
struct Destination {
  unsigned char family = AF_UNSPEC;
  unsigned char bytes[16] = {};
  std::size_t size = 0;
  std::uint16_t port = 0;
};

Destination destination(const sockaddr& address, socklen_t length) {
  Destination d;
  if (address.sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in4;
    std::memcpy(&in4, &address, sizeof in4);
    d.family = AF_INET;
    d.size = 4;
    std::memcpy(d.bytes, &in4.sin_addr, 4);
    d.port = in4.sin_port;
  } else if (address.sa_family == AF_INET6 &&
             length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &address, sizeof in6);
    d.port = in6.sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      d.family = AF_INET;
      d.size = 4;
      std::memcpy(d.bytes, in6.sin6_addr.s6_addr + 12, 4);
    } else {
      d.family = AF_INET6;
      d.size = 16;
      std::memcpy(d.bytes, &in6.sin6_addr, 16);
    }
  }
  return d;
}

// Appends the attribute `type` holding `size` bytes of `data` to the request `header` (whose
// buffer has room for it).
void add_attribute(nlmsghdr& header, unsigned short type, const void* data, std::size_t size) {
  auto* attribute =
      reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&header) + NLMSG_ALIGN(header.nlmsg_len));
  attribute->rta_type = type;
  attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
  std::memcpy(RTA_DATA(attribute), data, size);
  header.nlmsg_len = NLMSG_ALIGN(header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

}  // namespace

RouteKind kernel_route(const sockaddr& address, socklen_t length, RouteKeys keys) {
  const Destination d = destination(address, length);
  if (d.family == AF_UNSPEC) return RouteKind::kUnknown;
  const files::UniqueFd channel(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!channel) return RouteKind::kUnknown;
  const timeval patience{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(channel.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);

  struct {
    nlmsghdr header;
    rtmsg route;
    alignas(RTA_ALIGNTO) unsigned char attributes[RTA_SPACE(16) + RTA_SPACE(1) + 2 * RTA_SPACE(2)];
  } ask{};
  constexpr std::uint32_t kSequence = 1;
  ask.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  ask.header.nlmsg_type = RTM_GETROUTE;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.header.nlmsg_seq = kSequence;
  ask.route.rtm_family = d.family;
  ask.route.rtm_dst_len = static_cast<unsigned char>(d.size * 8);
  add_attribute(ask.header, RTA_DST, d.bytes, d.size);
  // Policy rules may choose the table by protocol and ports (Linux 4.17 and later read these;
  // older kernels ignore them and answer by the destination alone).
  if (keys.protocol != 0) {
    const auto protocol = static_cast<std::uint8_t>(keys.protocol);
    add_attribute(ask.header, RTA_IP_PROTO, &protocol, sizeof protocol);
    if (d.port != 0) add_attribute(ask.header, RTA_DPORT, &d.port, sizeof d.port);
    if (keys.source_port != 0) {
      const std::uint16_t source = htons(keys.source_port);
      add_attribute(ask.header, RTA_SPORT, &source, sizeof source);
    }
  }
  if (::send(channel.get(), &ask, ask.header.nlmsg_len, 0) < 0) return RouteKind::kUnknown;

  alignas(nlmsghdr) char buffer[8192];
  while (true) {
    const ssize_t n = ::recv(channel.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return RouteKind::kUnknown;
    int left = static_cast<int>(n);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
         left >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
         static_cast<std::int64_t>(header->nlmsg_len) <= left;
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_seq != kSequence) continue;
      if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return RouteKind::kUnknown;
        const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
        if (error == ENETUNREACH || error == EHOSTUNREACH || error == EACCES || error == EPERM ||
            error == EINVAL)
          return RouteKind::kNoRoute;
        return RouteKind::kUnknown;
      }
      if (header->nlmsg_type != RTM_NEWROUTE) continue;
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return RouteKind::kUnknown;
      const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
      return route->rtm_type == RTN_UNICAST ? RouteKind::kElsewhere : RouteKind::kThisMachine;
    }
  }
}

}  // namespace http
