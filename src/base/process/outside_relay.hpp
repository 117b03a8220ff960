// The outside network seen from a confined child that has a network of its own: an HTTP proxy
// that listens at kOutsideProxyPort of the child's own loopback (confined_start names it in the
// child's proxy variables) and reaches, from the host, any address but this machine's own. Each
// request names its target as programs ask a proxy ("CONNECT host:443", "GET http://host/..."); the
// name is resolved on the host, and the connection goes to an address that was judged: never one
// whose route the kernel keeps on this machine (a local route, an interface's address,
// broadcast, multicast), nor one of link scope (http/address_class.hpp: loopback, unspecified,
// link-local, the clouds' metadata services, multicast) in any IPv6 form that carries it. The
// child's abstract UNIX sockets and its loopback stay its own, so the host's services (those
// listening on its loopback, on every address, or on an abstract socket) are out of its reach.
//
//   auto relay = process::OutsideRelay::start(child_pid);   // before the child runs on
//   ...                                                      // the child ends
//   relay.reset();                                           // every connection closed
//
// Each connection is served on a thread of its own (at most kMaxRelayedConnections at once); a
// name is looked up by aio::start_name_lookup (the C library's own lookup threads), so that
// stopping never waits for a resolver. Nothing but TCP through the proxy is reached: no UDP, no
// DNS.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/types.h>

#include "base/files/unique_fd.hpp"
#include "base/process/loopback_relay.hpp"

namespace process {

// The port of the child's own loopback (127.0.0.1) where the relay takes requests.
inline constexpr std::uint16_t kOutsideProxyPort = 3128;

// Whether the relay may connect to `address`: not of link scope and not routed to this machine
// by the kernel now (http::is_link_scope_address, http::is_own_address), judged by the IPv4
// address an IPv6 form carries as well; the route is asked for a TCP connection to the address's
// port from `source_port` (0: not known). False for other families.
bool is_outside_address(const sockaddr& address, socklen_t length, std::uint16_t source_port = 0);

class OutsideRelay : public ChildRelay {
 public:
  // Listens at kOutsideProxyPort in the network namespace of process `pid`. Throws
  // std::system_error when the namespace cannot be entered or nothing can listen there.
  static std::unique_ptr<OutsideRelay> start(pid_t pid);

  OutsideRelay(const OutsideRelay&) = delete;
  OutsideRelay& operator=(const OutsideRelay&) = delete;
  // Stops relaying: every connection is closed and every thread joined.
  ~OutsideRelay() override;

 private:
  struct Worker;
  OutsideRelay(files::UniqueFd listening, files::UniqueFd stop);
  void run();

  files::UniqueFd listening_;
  files::UniqueFd stop_;
  std::thread thread_;
};

}  // namespace process
