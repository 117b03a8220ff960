/*
 * Decides from environment variables whether a request uses a proxy and which one.
 * environment_proxy normalizes the host, tries it against each no_proxy entry, and only when none
 * matches reads the proxy variables, the scheme's own before the general ones. Hosts that are
 * address literals are compared as bits, other hosts as names, and the two kinds never match each
 * other except through "*". The environment is read anew on each call and nothing is cached.
 */
#include "base/http/proxy_env.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace http {
namespace {

// An address literal as bytes: 4 for IPv4, 16 for IPv6.
struct AddressBytes {
  // An IPv4 address fills only the first four bytes; `size` says how many count and also tells the
  // families apart.
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;
};

std::optional<AddressBytes> proxy_literal(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string s(text);
  AddressBytes out;
  if (::inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
    out.size = 4;
    return out;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
    out.size = 16;
    return out;
  }
  return std::nullopt;
}

bool same_text_caseless(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether the no_proxy entry `entry` names `host` (without brackets or a final dot).
bool proxy_exception_matches(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  const std::size_t slash = entry.find('/');
  const std::optional<AddressBytes> address = proxy_literal(host);
  if (address) {
    const std::optional<AddressBytes> network = proxy_literal(entry.substr(0, slash));
    // Rejects a name entry for an address host, and an IPv4 entry for an IPv6 host or the reverse.
    if (!network || network->size != address->size) return false;
    std::size_t bits = network->size * 8;
    if (slash != std::string_view::npos) {
      const std::string_view digits = entry.substr(slash + 1);
      std::size_t value = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // The test of `ptr` refuses trailing characters, so "/24x" is no prefix length and the entry
      // matches nothing.
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        return false;
      }
      if (value > bits) return false;
      bits = value;
    }
    for (std::size_t i = 0; i < network->size && bits > 0; ++i) {
      const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
      if ((address->bytes[i] & mask) != (network->bytes[i] & mask)) return false;
      bits = bits >= 8 ? bits - 8 : 0;
    }
    return true;
  }
  if (slash != std::string_view::npos) return false;
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (same_text_caseless(entry, host)) return true;
  // The dot before the suffix keeps matches on label borders: example.com covers a.example.com but
  // not badexample.com.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         same_text_caseless(host.substr(host.size() - entry.size()), entry);
}

// The first of `names` that is set in the environment (empty values included).
const char* first_set(std::initializer_list<const char*> names) {
  // A variable set to an empty value still ends the search. The pointer belongs to the
  // environment, so environment_proxy returns a copy.
  for (const char* name : names) {
    if (const char* value = std::getenv(name)) return value;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> environment_proxy(std::string_view scheme, std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (const char* exceptions = first_set({"no_proxy", "NO_PROXY"})) {
    std::string_view rest = exceptions;
    while (!rest.empty()) {
      const std::size_t end = rest.find_first_of(", \t");
      const std::string_view entry = rest.substr(0, end);
      if (!entry.empty() && proxy_exception_matches(entry, host)) return std::nullopt;
      // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would take nothing away and
      // the same entry would come round again.
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  const char* proxy = nullptr;
  if (scheme == "http") {
    proxy = first_set({"http_proxy"});
  } else if (scheme == "https") {
    proxy = first_set({"https_proxy", "HTTPS_PROXY"});
  }
  // An empty https_proxy is not null, so it hides all_proxy and the request goes directly.
  if (proxy == nullptr) proxy = first_set({"all_proxy", "ALL_PROXY"});
  if (proxy == nullptr || *proxy == '\0') return std::nullopt;
  return std::string(proxy);
}

bool proxy_resolves_names(std::string_view proxy) {
  const std::size_t scheme_end = proxy.find("://");
  if (scheme_end == std::string_view::npos) return true;
  const std::string_view scheme = proxy.substr(0, scheme_end);
  // Whole schemes are compared, so socks4a and socks5h do not match here.
  return !same_text_caseless(scheme, "socks4") && !same_text_caseless(scheme, "socks5");
}

}  // namespace http
