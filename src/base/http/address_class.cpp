#include "base/http/address_class.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace http {
namespace {

using V6 = std::array<unsigned char, 16>;

struct V4Range {
  std::uint32_t prefix;
  int bits;
};

struct V6Range {
  V6 prefix;
  int bits;
};

// `value` (host order) lies in prefix/bits.
bool in_v4(std::uint32_t value, const V4Range& r) {
  const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - r.bits);
  return (value & mask) == (r.prefix & mask);
}

bool in_v6(const V6& value, const V6Range& r) {
  const int whole = r.bits / 8;
  if (std::memcmp(value.data(), r.prefix.data(), static_cast<std::size_t>(whole)) != 0) {
    return false;
  }
  const int rest = r.bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (value[static_cast<std::size_t>(whole)] & mask) ==
         (r.prefix[static_cast<std::size_t>(whole)] & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

// Not globally reachable, or multicast.
constexpr V4Range kLocalV4[] = {
    {v4(0, 0, 0, 0), 8},        // "this network", 0.0.0.0 included
    {v4(10, 0, 0, 0), 8},       // private
    {v4(100, 64, 0, 0), 10},    // shared address space (carrier-grade NAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local, the cloud metadata address included
    {v4(172, 16, 0, 0), 12},    // private
    {v4(192, 0, 0, 0), 24},     // IETF protocol assignments, refused whole
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 88, 99, 0), 24},   // former 6to4 relay anycast
    {v4(192, 168, 0, 0), 16},   // private
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
    {v4(224, 0, 0, 0), 4},      // multicast
    {v4(240, 0, 0, 0), 4},      // reserved, the broadcast address included
};

// Globally reachable assignments inside 2001::/23.
const V6Range kGlobalV6[] = {
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128},  // PCP anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128},  // TURN anycast
    {{0x20, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x03}, 128},  // DNS-SD anycast
    {{0x20, 0x01, 0x00, 0x03}, 32},                                          // AMT
    {{0x20, 0x01, 0x00, 0x04, 0x01, 0x12}, 48},                              // AS112
    {{0x20, 0x01, 0x00, 0x20}, 28},                                          // ORCHIDv2
    {{0x20, 0x01, 0x00, 0x30}, 28},                                          // drone remote ID
};

// Not globally reachable, or multicast.
const V6Range kLocalV6[] = {
    {{}, 96},                                    // ::, ::1 and the IPv4-compatible ::a.b.c.d
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01}, 48},  // local-use IPv4/IPv6 translation
    {{0x01, 0x00}, 64},                          // discard-only
    {{0x01, 0x00, 0, 0, 0, 0, 0, 0x01}, 64},     // dummy prefix
    {{0x20, 0x01, 0x00, 0x00}, 23},              // IETF protocol assignments, Teredo included
    {{0x20, 0x01, 0x0d, 0xb8}, 32},              // documentation
    {{0x3f, 0xff, 0x00, 0x00}, 20},              // documentation
    {{0x5f, 0x00}, 16},                          // segment routing
    {{0xfc}, 7},                                 // unique local
    {{0xfe, 0x80}, 10},                          // link-local
    {{0xfe, 0xc0}, 10},                          // former site-local
    {{0xff}, 8},                                 // multicast
};

const V6Range kMapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
const V6Range kNat64{{0x00, 0x64, 0xff, 0x9b}, 96};
const V6Range k6to4{{0x20, 0x02}, 16};

std::uint32_t v4_at(const V6& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The IPv4 address an IPv4-mapped, NAT64 or 6to4 address carries.
std::optional<std::uint32_t> embedded_v4(const V6& b) {
  if (in_v6(b, kMapped) || in_v6(b, kNat64)) return v4_at(b, 12);
  if (in_v6(b, k6to4)) return v4_at(b, 2);
  return std::nullopt;
}

bool is_public_v4(std::uint32_t a) {
  for (const V4Range& r : kLocalV4) {
    if (in_v4(a, r)) return false;
  }
  return true;
}

bool is_public_v6(const V6& b) {
  if (std::optional<std::uint32_t> carried = embedded_v4(b)) return is_public_v4(*carried);
  for (const V6Range& r : kGlobalV6) {
    if (in_v6(b, r)) return true;
  }
  for (const V6Range& r : kLocalV6) {
    if (in_v6(b, r)) return false;
  }
  return true;
}

// The IPv4 (host order) or IPv6 address of a socket address; neither for another family or a
// short length.
struct Numeric {
  std::optional<std::uint32_t> v4;
  std::optional<V6> v6;
};

Numeric numeric(const sockaddr& address, socklen_t length) {
  Numeric out;
  if (address.sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in4;
    std::memcpy(&in4, &address, sizeof in4);
    out.v4 = ntohl(in4.sin_addr.s_addr);
  } else if (address.sa_family == AF_INET6 &&
             length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &address, sizeof in6);
    V6 bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    out.v6 = bytes;
  }
  return out;
}

}  // namespace

bool is_public_address(const sockaddr& address, socklen_t length) {
  const Numeric n = numeric(address, length);
  if (n.v4) return is_public_v4(*n.v4);
  if (n.v6) return is_public_v6(*n.v6);
  return false;
}

std::optional<bool> is_public_address_literal(std::string_view text) {
  const std::string s(text);
  in_addr in4{};
  if (::inet_pton(AF_INET, s.c_str(), &in4) == 1) return is_public_v4(ntohl(in4.s_addr));
  V6 in6{};
  if (::inet_pton(AF_INET6, s.c_str(), in6.data()) == 1) return is_public_v6(in6);
  return std::nullopt;
}

bool is_own_address(const sockaddr& address, socklen_t length) {
  Numeric target = numeric(address, length);
  if (!target.v4 && !target.v6) return true;
  if (target.v6) {
    if (std::optional<std::uint32_t> carried = embedded_v4(*target.v6)) target.v4 = carried;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;
  bool own = false;
  for (const ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    const socklen_t size = i->ifa_addr->sa_family == AF_INET6
                               ? static_cast<socklen_t>(sizeof(sockaddr_in6))
                               : static_cast<socklen_t>(sizeof(sockaddr_in));
    const Numeric mine = numeric(*i->ifa_addr, size);
    own = (target.v4 && mine.v4 == target.v4) || (target.v6 && mine.v6 == target.v6);
  }
  ::freeifaddrs(list);
  return own;
}

bool may_reach_publicly(const sockaddr& address, socklen_t length) {
  return is_public_address(address, length) && !is_own_address(address, length);
}

}  // namespace http
