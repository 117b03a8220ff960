// The proxy a request goes through, read from the environment as curl reads it, for a client that
// must judge its target itself when a proxy connects to it (a client kept off local networks).
//
//   std::optional<std::string> proxy = http::environment_proxy("https", "example.com");
//   bool ok = http::host_may_be_reached_publicly("10.0.0.7");  // false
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

// Whether `host` names no address that a client kept off this machine and its local networks
// must avoid (http/address_class.hpp, may_reach_publicly): an address literal (any form the
// system's resolver reads, such as 0x7f.1) is judged as it is, a name by every address it
// resolves to here; a name that does not resolve here is left to the proxy. Resolves names:
// blocking, call it off the loop. `refused` receives the first refused address as text.
bool host_may_be_reached_publicly(std::string_view host, std::string* refused = nullptr);

}  // namespace http
