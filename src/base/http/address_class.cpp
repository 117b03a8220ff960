#include "base/http/address_class.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/http/kernel_route.hpp"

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

// Never beyond this machine or its link: refused however the rest of the address is judged.
constexpr V4Range kLinkScopeV4[] = {
    {v4(0, 0, 0, 0), 8},       // "this network", 0.0.0.0 included
    {v4(127, 0, 0, 0), 8},     // loopback
    {v4(169, 254, 0, 0), 16},  // link-local
    {v4(224, 0, 0, 0), 4},     // multicast
    {v4(240, 0, 0, 0), 4},     // reserved, the broadcast address included
};

const V6Range kLinkScopeV6[] = {
    {{}, 128},                                                // unspecified
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},  // loopback
    {{0x00, 0x64, 0xff, 0x9b, 0x00, 0x01},
     48},                // local-use translation: what it carries is unknown
    {{0xfe, 0x80}, 10},  // link-local
    {{0xff}, 8},         // multicast
};

// The clouds' metadata and platform services, each a service of the machine that runs this one
// wherever its address lies, with the block a provider documents as its own where it documents
// one. Those inside 169.254/16 and fe80::/10 are refused with the link already; they are named
// here so that the table is whole.
constexpr V4Range kMetadataV4[] = {
    {v4(169, 254, 169, 254), 32},  // AWS, Google Cloud, Azure, OpenStack, Akamai, DigitalOcean...
    {v4(169, 254, 170, 2), 32},    // AWS ECS task credentials
    {v4(169, 254, 42, 42), 32},    // Scaleway
    {v4(169, 254, 0, 23), 32},     // Tencent Cloud
    {v4(100, 100, 100, 200), 32},  // Alibaba Cloud, in the shared address space
    {v4(192, 0, 0, 192), 32},      // Oracle Cloud, in the IETF protocol assignments
    {v4(168, 63, 129, 16), 32},    // Azure's host endpoint (WireServer), a public address
};

const V6Range kMetadataV6[] = {
    // AWS: IMDS fd00:ec2::254, DNS ::253, NTP ::123, EKS Pod Identity ::23; the /32 is AWS's.
    {{0xfd, 0x00, 0x0e, 0xc2}, 32},
    // Google Cloud's metadata server on IPv6-only machines: fd20:ce::254.
    {{0xfd, 0x20, 0x00, 0xce, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54}, 128},
    // Oracle Cloud: fd00:c1::a9fe:a9fe.
    {{0xfd, 0x00, 0x00, 0xc1, 0, 0, 0, 0, 0, 0, 0, 0, 0xa9, 0xfe, 0xa9, 0xfe}, 128},
    // Akamai Cloud (Linode): fd00:a9fe:a9fe::1.
    {{0xfd, 0x00, 0xa9, 0xfe, 0xa9, 0xfe, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128},
    // Scaleway: fd00:42::42.
    {{0xfd, 0x00, 0x00, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42}, 128},
    // Alibaba Cloud: fd00:100::100:200.
    {{0xfd, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x02, 0x00}, 128},
    // OpenStack: fe80::a9fe:a9fe (link-local).
    {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xa9, 0xfe, 0xa9, 0xfe}, 128},
};

const V6Range kMapped{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96};
const V6Range kTranslated{{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0}, 96};
const V6Range kCompatible{{}, 96};
const V6Range kNat64{{0x00, 0x64, 0xff, 0x9b}, 96};
const V6Range k6to4{{0x20, 0x02}, 16};

std::uint32_t v4_at(const V6& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 |
         std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The IPv4 address an IPv4-mapped, IPv4-translated, IPv4-compatible, NAT64 or 6to4 address
// carries (:: and ::1 carry none).
std::optional<std::uint32_t> embedded_v4(const V6& b) {
  if (in_v6(b, kCompatible) && v4_at(b, 12) <= 1) return std::nullopt;
  if (in_v6(b, kMapped) || in_v6(b, kTranslated) || in_v6(b, kCompatible) || in_v6(b, kNat64))
    return v4_at(b, 12);
  if (in_v6(b, k6to4)) return v4_at(b, 2);
  return std::nullopt;
}

bool in_any_v4(std::uint32_t a, std::span<const V4Range> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const V4Range& r) { return in_v4(a, r); });
}

bool in_any_v6(const V6& b, std::span<const V6Range> ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const V6Range& r) { return in_v6(b, r); });
}

bool is_link_scope_v4(std::uint32_t a) {
  return in_any_v4(a, kLinkScopeV4) || in_any_v4(a, kMetadataV4);
}

bool is_link_scope_v6(const V6& b) {
  if (std::optional<std::uint32_t> carried = embedded_v4(b)) return is_link_scope_v4(*carried);
  return in_any_v6(b, kLinkScopeV6) || in_any_v6(b, kMetadataV6);
}

bool is_public_v4(std::uint32_t a) {
  return !in_any_v4(a, kLocalV4) && !is_link_scope_v4(a);
}

bool is_public_v6(const V6& b) {
  if (in_v6(b, kCompatible)) return false;  // deprecated, whatever it carries
  if (std::optional<std::uint32_t> carried = embedded_v4(b)) return is_public_v4(*carried);
  if (is_link_scope_v6(b)) return false;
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

bool is_own_address(const sockaddr& address, socklen_t length, RouteKeys keys) {
  const Numeric target = numeric(address, length);
  if (!target.v4 && !target.v6) return true;
  const auto stays_here = [keys](const sockaddr& a, socklen_t size) {
    const RouteKind route = kernel_route(a, size, keys);
    return route == RouteKind::kThisMachine || route == RouteKind::kUnknown;
  };
  if (stays_here(address, length)) return true;
  if (!target.v6) return false;
  const std::optional<std::uint32_t> carried = embedded_v4(*target.v6);
  if (!carried) return false;
  sockaddr_in6 in6;
  std::memcpy(&in6, &address, sizeof in6);
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_port = in6.sin6_port;
  in4.sin_addr.s_addr = htonl(*carried);
  return stays_here(reinterpret_cast<const sockaddr&>(in4), sizeof in4);
}

bool is_link_scope_address(const sockaddr& address, socklen_t length) {
  const Numeric n = numeric(address, length);
  if (n.v4) return is_link_scope_v4(*n.v4);
  if (n.v6) return is_link_scope_v6(*n.v6);
  return true;
}

bool may_reach_publicly(const sockaddr& address, socklen_t length) {
  return is_public_address(address, length) && !is_own_address(address, length);
}

}  // namespace http
