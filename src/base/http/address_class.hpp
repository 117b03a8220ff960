// Telling the addresses of the public internet from those of this machine and of networks that
// are not globally reachable, for clients that must not be steered at local services (a page
// address chosen by someone else). A client judges the address it actually connects to, after
// name resolution.
//
//   http::is_public_address_literal("93.184.215.14") == true
//   http::is_public_address_literal("::ffff:127.0.0.1") == false   // loopback, IPv4-mapped
//   http::is_public_address_literal("example.com") == std::nullopt  // not a numeric address
//   http::may_reach_publicly(address, length)  // public, and not an address of this machine
//   http::is_link_scope_address(address, length)  // link-local, loopback, metadata, multicast
//
// Not public: every range the IANA special-purpose address registries mark as not globally
// reachable, and multicast. IPv4: 0/8, 10/8, 100.64/10, 127/8, 169.254/16 (the cloud metadata
// address), 172.16/12, 192.0.0/24 (whole), 192.0.2/24, 192.88.99/24, 192.168/16, 198.18/15,
// 198.51.100/24, 203.0.113/24, 224/4, 240/4 with the broadcast address. IPv6: ::/96 (unspecified,
// loopback and the deprecated IPv4-compatible forms), 64:ff9b:1::/48, 100::/64, 100:0:0:1::/64,
// 2001::/23 but for its globally reachable assignments, 2001:db8::/32, 3fff::/20, 5f00::/16,
// fc00::/7, fe80::/10, fec0::/10, ff00::/8. IPv6 forms that carry an IPv4 address (IPv4-mapped
// ::ffff:0:0/96, IPv4-translated ::ffff:0:0:0/96, NAT64 64:ff9b::/96, 6to4 2002::/16) are judged
// by the IPv4 address they carry.
//
// Link scope (never beyond this machine or its link, or a cloud's metadata service, which is a
// service of the machine that runs this one): IPv4 0/8, 127/8, 169.254/16, 224/4, 240/4; IPv6 ::,
// ::1, 64:ff9b:1::/48 (what it carries cannot be told), fe80::/10, ff00::/8; the clouds' metadata
// and platform addresses in one table (address_class.cpp: Alibaba 100.100.100.200, Oracle
// 192.0.0.192, Azure 168.63.129.16, AWS fd00:ec2::/32, Google fd20:ce::254, Oracle
// fd00:c1::a9fe:a9fe, Akamai fd00:a9fe:a9fe::1, Scaleway fd00:42::42, Alibaba fd00:100::100:200,
// and those inside the link-local ranges); and every IPv6 form above (the IPv4-compatible
// ::a.b.c.d too) that carries a link-scope IPv4 address. None of it is public.
#pragma once

#include <optional>
#include <string_view>

#include <sys/socket.h>

#include "base/http/kernel_route.hpp"

namespace http {

// Whether `address` (AF_INET or AF_INET6, `length` bytes) is a public one. False for any other
// family or a short length.
bool is_public_address(const sockaddr& address, socklen_t length);

// The same for a numeric address as inet_pton reads it (a dotted quad, or IPv6 without
// brackets); nullopt when `text` is not one.
std::optional<bool> is_public_address_literal(std::string_view text);

// Whether `address` is one of this machine's own as the kernel routes a connection to it now
// (kernel_route.hpp, with `keys` and the address's port: a local route, an interface's address,
// a broadcast, multicast or anycast address), or an IPv6 form that carries such an IPv4 address.
// True as well when the kernel cannot be asked, and for a family or length that
// is_public_address refuses.
bool is_own_address(const sockaddr& address, socklen_t length, RouteKeys keys = {});

// Whether `address` is of link scope (see above). True for another family or a short length.
bool is_link_scope_address(const sockaddr& address, socklen_t length);

// Whether a client kept off this machine and its local networks may connect to `address`: it is
// public and not one of this machine's own.
bool may_reach_publicly(const sockaddr& address, socklen_t length);

}  // namespace http
