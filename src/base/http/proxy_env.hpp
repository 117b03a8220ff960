// The proxy a request goes through, read from the environment as curl reads it, for a client that
// must judge its target itself when a proxy connects to it (a client kept off local networks,
// http/public_reach.hpp).
//
//   std::optional<std::string> proxy = http::environment_proxy("https", "example.com");
//   http::proxy_resolves_names("socks5://127.0.0.1:1080") == false   // curl resolves them here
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

// Whether `proxy` (a proxy URL as the environment gives it) is asked for the target by name, as
// browsers ask: an HTTP or HTTPS proxy (also when no scheme is written), socks4a and socks5h.
// False for socks4 and socks5, for which the target's name is resolved on this machine and the
// proxy is given the address.
bool proxy_resolves_names(std::string_view proxy);

}  // namespace http
