// Telling the addresses of the public internet from those of this machine and its local
// networks, for clients that must not be steered at local services (a page address chosen by
// someone else). A client judges the address it actually connects to, after name resolution.
//
//   http::is_public_address_literal("93.184.215.14") == true
//   http::is_public_address_literal("::ffff:127.0.0.1") == false   // loopback, IPv4-mapped
//   http::is_public_address_literal("example.com") == std::nullopt  // not a numeric address
//
// Not public: loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7),
// link-local (169.254/16 with the cloud metadata address, fe80::/10), unspecified ("this
// network" 0/8, and ::/96 with its deprecated IPv4-compatible forms), multicast (224/4,
// ff00::/8) and the broadcast address, and any IPv4 one of these in its IPv4-mapped IPv6 form
// (::ffff:a.b.c.d).
#pragma once

#include <optional>
#include <string_view>

#include <sys/socket.h>

namespace http {

// Whether `address` (AF_INET or AF_INET6, `length` bytes) is a public one. False for any other
// family or a short length.
bool is_public_address(const sockaddr& address, socklen_t length);

// The same for a numeric address as inet_pton reads it (a dotted quad, or IPv6 without
// brackets); nullopt when `text` is not one.
std::optional<bool> is_public_address_literal(std::string_view text);

}  // namespace http
