/*
 * Cuts a URL into its parts and judges ports and loopback hosts. split removes the scheme and the
 * "//" from the front, takes the network location, then finds the host and port inside it. It
 * hands on the port unchecked, so a caller has to pass it to is_valid_port.
 */
#include "base/url/url.hpp"

#include <algorithm>
#include <cctype>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace url {

namespace {

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_ipv6(const std::string& text) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

}  // namespace

std::optional<Parts> split(std::string_view url) {
  Parts parts;
  const std::size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(url[0])) &&
      std::all_of(url.begin(), url.begin() + colon, is_scheme_char)) {
    parts.scheme = lower(url.substr(0, colon));
    url.remove_prefix(colon + 1);
  }
  if (url.starts_with("//")) {
    url.remove_prefix(2);
    parts.netloc = std::string(url.substr(0, std::min(url.find_first_of("/?#"), url.size())));
  }
  const std::string& netloc = parts.netloc;
  const bool open = netloc.find('[') != std::string::npos;
  const bool close = netloc.find(']') != std::string::npos;
  if (open != close) return std::nullopt;

  // The last "@" ends the user information, so "a@b@c" has the host "c".
  const std::size_t at = netloc.rfind('@');
  const std::string_view hostinfo =
      std::string_view(netloc).substr(at == std::string::npos ? 0 : at + 1);
  const std::size_t bracket = hostinfo.find('[');
  if (bracket != std::string_view::npos) {
    const std::string_view bracketed = hostinfo.substr(bracket + 1);
    const std::size_t end = bracketed.find(']');
    // Both brackets can be present in the wrong order, as in "]a[", which the check above lets
    // through.
    if (end == std::string_view::npos) return std::nullopt;
    parts.host = lower(bracketed.substr(0, end));
    if (!is_ipv6(parts.host)) return std::nullopt;
    const std::string_view after = bracketed.substr(end + 1);
    const std::size_t port_colon = after.find(':');
    if (port_colon != std::string_view::npos) parts.port = after.substr(port_colon + 1);
    return parts;
  }
  const std::size_t host_colon = hostinfo.find(':');
  parts.host = lower(hostinfo.substr(0, host_colon));
  // The port starts after the first colon, so "a:1:2" gives "1:2", which is_valid_port refuses.
  if (host_colon != std::string_view::npos) parts.port = hostinfo.substr(host_colon + 1);
  return parts;
}

bool is_valid_port(std::string_view port) {
  long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    // Checking after each digit keeps a long run of digits from overflowing the value.
    if (value > 65535) return false;
  }
  return true;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  if (h == "localhost" || h == "localhost.") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace url
