// The TCP ports the host listens on at its loopback (loopback_relay.hpp), asked of the kernel's
// socket monitoring (sock_diag) for listening sockets only: reading /proc/net/tcp walks every
// socket of the machine, thousands on a busy one.
#include <algorithm>
#include <cstdint>
#include <set>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/process/internal/sock_diag.hpp"
#include "base/process/loopback_relay.hpp"

namespace process {

namespace {

constexpr int kTcpListen = 10;

bool all_zero(const unsigned char* bytes, int count) {
  return std::all_of(bytes, bytes + count, [](unsigned char b) { return b == 0; });
}

// Adds the port of one listening socket when a loopback connection reaches it: bound to a
// loopback address or to every address.
void add_listener(const inet_diag_msg& socket, bool v6_only, std::set<LoopbackPort>& ports) {
  const auto port = static_cast<std::uint16_t>(ntohs(socket.id.idiag_sport));
  const auto* bytes = reinterpret_cast<const unsigned char*>(socket.id.idiag_src);
  if (socket.idiag_family == AF_INET) {
    if (all_zero(bytes, 4) || bytes[0] == 127) ports.insert({false, port});
    return;
  }
  if (all_zero(bytes, 16)) {  // ::, which takes IPv4 connections too unless it is IPv6 only
    ports.insert({true, port});
    if (!v6_only) ports.insert({false, port});
  } else if (all_zero(bytes, 15) && bytes[15] == 1) {  // ::1
    ports.insert({true, port});
  } else if (all_zero(bytes, 10) && bytes[10] == 0xff && bytes[11] == 0xff &&
             (bytes[12] == 127 || all_zero(bytes + 12, 4))) {  // ::ffff:127.x.y.z
    ports.insert({false, port});
  }
}

// Whether the attributes after a socket's record say it is IPv6 only.
bool is_v6_only(const nlmsghdr* header) {
  const int length =
      static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(inet_diag_msg)));
  const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  int left = length;
  for (const auto* attribute = reinterpret_cast<const rtattr*>(message + 1);
       RTA_OK(attribute, left); attribute = RTA_NEXT(attribute, left)) {
    if (attribute->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attribute) >= 1)
      return *static_cast<const unsigned char*>(RTA_DATA(attribute)) != 0;
  }
  return false;
}

// The listening sockets of `family`; false when the kernel cannot be asked.
bool ask_kernel(int family, std::set<LoopbackPort>& ports) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = static_cast<std::uint8_t>(family);
  ask.request.sdiag_protocol = IPPROTO_TCP;
  ask.request.idiag_states = 1U << kTcpListen;
  return internal::sock_diag_dump(&ask, sizeof ask, [&](const nlmsghdr& header) {
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return;
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(&header));
    if (socket->idiag_state == kTcpListen) add_listener(*socket, is_v6_only(&header), ports);
  });
}

}  // namespace

std::vector<LoopbackPort> host_loopback_ports() {
  std::set<LoopbackPort> ports;
  ask_kernel(AF_INET, ports);
  ask_kernel(AF_INET6, ports);
  std::vector<LoopbackPort> sorted(ports.begin(), ports.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const LoopbackPort& a, const LoopbackPort& b) { return a.port < b.port; });
  if (sorted.size() > kMaxRelayedPorts) sorted.resize(kMaxRelayedPorts);
  return sorted;
}

}  // namespace process
