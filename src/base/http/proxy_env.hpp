// The proxy a request goes through, read from the environment as curl reads it, for a client that
// must judge its target itself when a proxy connects to it (a client kept off local networks).
//
//   std::optional<std::string> proxy = http::environment_proxy("https", "example.com");
//   http::public_address_of("10.0.0.7") == std::nullopt
//   http::public_address_of("example.com") == "93.184.215.14"   // as it resolves here
//
// The variables: `http_proxy` for http (lower case only, as curl has it), `https_proxy` or
// `HTTPS_PROXY` for https, else `all_proxy` or `ALL_PROXY`; the first one set decides, and an
// empty value means no proxy. `no_proxy` (or `NO_PROXY`) lists hosts reached directly, separated
// by commas or blanks: "*" for all, a name (with or without a leading dot) for itself and its
// subdomains, an IPv4 or IPv6 address, optionally with a /prefix length, for the addresses in it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace http {

// The proxy the environment names for a request to `host` (as a URL writes it, an IPv6 address
// in brackets) over `scheme` ("http" or "https"); none when the request goes directly.
std::optional<std::string> environment_proxy(std::string_view scheme, std::string_view host);

// The address a client kept off this machine and its local networks (http/address_class.hpp,
// may_reach_publicly) reaches `host` at through a proxy, as numeric text (IPv6 without brackets):
// an address literal (any form the system's resolver reads, such as 0x7f.1) as it is, a name as
// the first address it resolves to here. Nullopt when one of its addresses must be avoided, or
// the name resolves to nothing here (what the proxy would find for it is not judged): then
// `refused` receives the first refused address as text, or stays empty. Resolves names:
// blocking, call it off the loop.
std::optional<std::string> public_address_of(std::string_view host, std::string* refused = nullptr);

}  // namespace http
