// Addresses for the HTTP client: parsing and checking, the redacted form used in messages,
// redirect resolution, and the percent- and form-encodings that request builders need.
//
//   http::UrlParts u = http::parse_url("https://h:8443/a/b?key=x");   // scheme "https", ...
//   http::redact_url("https://user:pw@h/p?key=x#f") == "https://h/p"
//   http::form_encode({{"grant_type", "refresh_token"}, {"q", "a b"}}) == "grant_type=...&q=a+b"
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/message.hpp"

namespace http {

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as written; an IPv6 address keeps its brackets
  std::string port;    // empty when the address names none
  std::string path;    // "/" at least
};

// Parses an absolute address. Throws http::Error (kInvalidRequest) when it cannot be parsed.
// Does not check the scheme.
UrlParts parse_url(std::string_view url);

// Whether `host` names this machine: "localhost", 127.0.0.0/8 or [::1].
bool is_loopback_host(std::string_view host);

// The address without user name, password, query and fragment; "<invalid address>" when it
// cannot be parsed. Safe for messages and logs.
std::string redact_url(std::string_view url);

// "POST https://host/path" with the address redacted.
std::string describe_request(Method method, std::string_view url);

// Resolves `reference` (a Location header) against `base`. Throws http::Error (kProtocol).
std::string resolve_url(std::string_view base, std::string_view reference);

// Percent-encodes every byte except the unreserved characters A-Z a-z 0-9 - . _ ~ (for one path
// segment or query value).
std::string percent_encode(std::string_view text);

// application/x-www-form-urlencoded: name=value pairs joined by "&", spaces as "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace http
