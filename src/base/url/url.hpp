// Splitting a URL into scheme, network location, host and port the way Python's urlsplit does,
// for the checks that decide which addresses the program accepts.
//
//   auto p = url::split("https://user@[::1]:8443/x?q");  // scheme "https", host "::1", port "8443"
//   bool ok = p && url::is_valid_port(p->port) && url::is_loopback_host(p->host);
//
// Only what those checks need: no percent-decoding, no normalisation beyond lower-casing the
// scheme and the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace url {

struct Parts {
  std::string scheme;  // lower case; empty when the text has none
  std::string netloc;  // after "//" up to the next "/", "?" or "#"; empty without "//"
  std::string host;    // after the last "@": the bracketed IPv6 address or the text before ":"
  std::string port;    // the text after the host's ":" (may be empty or invalid)
};

// nullopt when the network location holds one square bracket without the other, or a bracketed
// host that is not an IPv6 address.
std::optional<Parts> split(std::string_view url);

// True for an empty port or ASCII digits with a value from 0 to 65535.
bool is_valid_port(std::string_view port);

// "localhost" (with or without a final dot), any 127.0.0.0/8 address, or "::1".
bool is_loopback_host(std::string_view host);

}  // namespace url
