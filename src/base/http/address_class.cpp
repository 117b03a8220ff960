#include "base/http/address_class.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace http {
namespace {

// `value` (host order) lies in prefix/bits.
bool in_v4(std::uint32_t value, std::uint32_t prefix, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (value & mask) == (prefix & mask);
}

bool is_public_v4(std::uint32_t a) {
  struct Range {
    std::uint32_t prefix;
    int bits;
  };
  static constexpr Range kLocal[] = {
      {0x00000000, 8},   // "this network", 0.0.0.0 included
      {0x0A000000, 8},   // private
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local, the cloud metadata address 169.254.169.254 included
      {0xAC100000, 12},  // private
      {0xC0A80000, 16},  // private
      {0xE0000000, 4},   // multicast
      {0xFFFFFFFF, 32},  // broadcast
  };
  for (const Range& r : kLocal) {
    if (in_v4(a, r.prefix, r.bits)) return false;
  }
  return true;
}

bool is_public_v6(const std::array<unsigned char, 16>& b) {
  static constexpr unsigned char kZero[12] = {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kZero, 12) == 0) return false;  // ::, ::1, ::a.b.c.d
  if (std::memcmp(b.data(), kMapped, 12) == 0) {
    return is_public_v4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                        std::uint32_t{b[14]} << 8 | b[15]);
  }
  if (b[0] == 0xff) return false;                           // multicast
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

}  // namespace

bool is_public_address(const sockaddr& address, socklen_t length) {
  if (address.sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    std::memcpy(&v4, &address, sizeof v4);
    return is_public_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (address.sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, &address, sizeof v6);
    std::array<unsigned char, 16> bytes;
    std::memcpy(bytes.data(), &v6.sin6_addr, 16);
    return is_public_v6(bytes);
  }
  return false;
}

std::optional<bool> is_public_address_literal(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return is_public_v4(ntohl(v4.s_addr));
  std::array<unsigned char, 16> v6{};
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return is_public_v6(v6);
  return std::nullopt;
}

}  // namespace http
