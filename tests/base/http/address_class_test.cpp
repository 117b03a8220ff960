// Telling public addresses from those of this machine and of networks that are not globally
// reachable, on literals and on socket addresses.
#include "base/http/address_class.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/un.h>

namespace {

TEST(AddressClass, JudgesEveryRangeAndItsIpv4MappedForm) {
  struct Case {
    const char* literal;
    std::optional<bool> is_public;
  };
  const Case cases[] = {
      // Public.
      {"93.184.215.14", true},
      {"8.8.8.8", true},
      {"9.255.255.255", true},
      {"11.0.0.0", true},
      {"172.15.255.255", true},
      {"172.32.0.0", true},
      {"192.167.255.255", true},
      {"192.169.0.0", true},
      {"169.253.255.255", true},
      {"169.255.0.0", true},
      {"128.0.0.1", true},
      {"223.255.255.255", true},
      {"2606:4700:4700::1111", true},
      {"2a00:1450::1", true},
      {"fbff::1", true},
      {"::ffff:8.8.8.8", true},
      // Loopback.
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:7f00:1", false},
      // Private and unique-local.
      {"10.0.0.1", false},
      {"10.255.255.255", false},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"192.168.0.1", false},
      {"192.168.255.255", false},
      {"fc00::1", false},
      {"fd12:3456:789a::1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:172.20.0.1", false},
      {"::ffff:192.168.1.1", false},
      // Link-local, the cloud metadata address included.
      {"169.254.169.254", false},
      {"169.254.0.1", false},
      {"fe80::1", false},
      {"febf:ffff::1", false},
      {"::ffff:169.254.169.254", false},
      // The clouds' other metadata addresses, in every form that carries them.
      {"168.63.129.16", false},
      {"168.63.129.17", true},
      {"::ffff:168.63.129.16", false},
      {"::ffff:0:168.63.129.16", false},
      {"64:ff9b::168.63.129.16", false},
      {"::ffff:0:8.8.8.8", true},
      // Unspecified and "this network"; IPv4-compatible forms.
      {"0.0.0.0", false},
      {"0.1.2.3", false},
      {"::", false},
      {"::ffff:0.0.0.0", false},
      {"::127.0.0.1", false},
      {"::8.8.8.8", false},
      // Multicast and broadcast.
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"255.255.255.255", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"::ffff:224.0.0.251", false},
      // Not numeric addresses.
      {"example.com", std::nullopt},
      {"localhost", std::nullopt},
      {"[::1]", std::nullopt},
      {"0x7f.1", std::nullopt},
      {"2130706433", std::nullopt},
      {"127.1", std::nullopt},
      {"", std::nullopt},
  };
  // Whole optionals are compared, so "localhost" fails if it yields false instead of nullopt.
  // Testing the optional as a condition would only tell whether it holds a value.
  for (const Case& c : cases)
    EXPECT_EQ(http::is_public_address_literal(c.literal), c.is_public) << c.literal;
}

TEST(AddressClass, RefusesEveryRangeNotGloballyReachableAndJudgesCarriedIpv4) {
  struct Case {
    const char* literal;
    bool is_public;
  };
  // Inside 2001::/23 the refusal has exceptions, so neighbours can differ: 2001:1::3 is public and
  // 2001:1::4 is not. The block ends with 2001:1ff:ffff::1 refused and 2001:200::1 public.
  const Case cases[] = {
      // IPv4 ranges that are not globally reachable, at both ends, and their neighbours.
      {"100.63.255.255", true},
      {"100.64.0.0", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"192.0.0.0", false},
      {"192.0.0.9", false},
      {"192.0.0.255", false},
      {"192.0.1.0", true},
      {"192.0.2.2", false},
      {"192.0.3.0", true},
      {"192.88.99.1", false},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.7", false},
      {"203.0.113.9", false},
      {"240.0.0.1", false},
      {"254.255.255.255", false},
      {"192.31.196.1", true},
      // Carried IPv4 addresses: NAT64 and 6to4 judged by what they carry.
      {"64:ff9b::7f00:1", false},
      {"64:ff9b::100.64.0.1", false},
      {"64:ff9b::10.0.0.1", false},
      {"64:ff9b::8.8.8.8", true},
      {"2002:7f00:1::1", false},
      {"2002:a9fe:a9fe::", false},
      {"2002:c000:0202::1", false},
      {"2002:0808:0808::1", true},
      {"::ffff:100.64.0.1", false},
      {"::ffff:192.0.2.2", false},
      // IPv6 ranges that are not globally reachable.
      {"64:ff9b:1::8.8.8.8", false},
      {"100::1", false},
      {"100::ffff:ffff:ffff:ffff", false},
      {"100:0:0:1::1", false},
      {"100:0:0:2::1", true},
      {"2001::1", false},
      {"2001:0:4136:e378::1", false},
      {"2001:2::1", false},
      {"2001:10::1", false},
      {"2001:1ff:ffff::1", false},
      {"2001:200::1", true},
      {"2001:db8::1", false},
      {"2001:db9::1", true},
      {"3fff::1", false},
      {"3fff:fff:ffff::1", false},
      {"3fff:1000::1", true},
      {"5f00::1", false},
      {"fec0::1", false},
      {"feff::1", false},
      {"fd00::2", false},
      // The globally reachable assignments inside 2001::/23.
      {"2001:1::1", true},
      {"2001:1::3", true},
      {"2001:1::4", false},
      {"2001:3::1", true},
      {"2001:4:112::1", true},
      {"2001:4:113::1", false},
      {"2001:20::1", true},
      {"2001:3f::1", true},
  };
  // An empty optional equals neither true nor false, so a literal that fails to parse fails its
  // row whichever verdict is expected.
  for (const Case& c : cases)
    EXPECT_EQ(http::is_public_address_literal(c.literal), c.is_public) << c.literal;
}

// Every numeric address of this machine's interfaces, as socket addresses.
std::vector<sockaddr_storage> interface_addresses() {
  // Stays empty when the interfaces cannot be listed; the caller has to check for that, or its
  // loop would pass without testing anything.
  std::vector<sockaddr_storage> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null pointer here.
    if (i->ifa_addr == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_storage s{};
    // The copy is needed because the entries belong to the list, which is freed before returning.
    // Only the size of the family's own structure is read, since the entry may be shorter than
    // sockaddr_storage.
    std::memcpy(&s, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    out.push_back(s);
  }
  ::freeifaddrs(list);
  return out;
}

sockaddr_in6 v6_address(const std::string& text) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
  // result does not allow. A bad literal is therefore reported and the test goes on.
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), &a.sin6_addr), 1) << text;
  return a;
}

bool own(const sockaddr_in6& a) {
  return http::is_own_address(reinterpret_cast<const sockaddr&>(a), sizeof a);
}

// Each interface address is tested as it is, and each IPv4 one again inside the IPv6 forms that
// carry it, because a connection could name this machine by any of them.
TEST(AddressClass, TheAddressesOfThisMachinesInterfacesAreItsOwnInEveryForm) {
  const std::vector<sockaddr_storage> mine = interface_addresses();
  ASSERT_FALSE(mine.empty()) << "loopback at least";
  for (const sockaddr_storage& s : mine) {
    const auto& a = reinterpret_cast<const sockaddr&>(s);
    const socklen_t length = s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char text[INET6_ADDRSTRLEN] = {};
    // inet_ntop wants the bare address bytes, which lie at different offsets in the two socket
    // address structures.
    const void* bytes =
        s.ss_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in&>(s).sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6&>(s).sin6_addr);
    ASSERT_NE(::inet_ntop(s.ss_family, bytes, text, sizeof text), nullptr);
    EXPECT_TRUE(http::is_own_address(a, length)) << text;
    // Being this machine's own rules an address out here whatever its range, so this holds even
    // where an interface has a public address.
    EXPECT_FALSE(http::may_reach_publicly(a, length)) << text;
    if (s.ss_family != AF_INET) continue;
    // The same IPv4 address carried by an IPv6 form is this machine's too.
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
    const std::uint32_t n = ntohl(v4.sin_addr.s_addr);
    // The longest text is "ffff:ffff", nine characters and the terminator.
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x:%x", n >> 16, n & 0xffff);
    for (const std::string& form : {std::string("::ffff:") + text, std::string("64:ff9b::") + text,
                                    std::string("2002:") + hex + "::1"}) {
      EXPECT_TRUE(own(v6_address(form))) << form;
    }
  }
  // Addresses kept for documentation, on no interface, are not.
  EXPECT_FALSE(own(v6_address("2001:db8::1234:5678")));
  EXPECT_FALSE(own(v6_address("64:ff9b::203.0.113.77")));
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  // The same Unix socket address is not public in the next test. Both answers lean towards refusal
  // when the family is unknown.
  EXPECT_TRUE(http::is_own_address(reinterpret_cast<const sockaddr&>(local), sizeof local))
      << "what cannot be judged counts as this machine's";
}

TEST(AddressClass, JudgesSocketAddressesOfBothFamiliesOnly) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(80);
  ASSERT_EQ(::inet_pton(AF_INET, "10.0.0.1", &v4.sin_addr), 1);
  // The pointer keeps referring to v4, so each later inet_pton into v4 changes the address being
  // judged without another cast.
  const auto* a4 = reinterpret_cast<const sockaddr*>(&v4);
  EXPECT_FALSE(http::is_public_address(*a4, sizeof v4));
  ASSERT_EQ(::inet_pton(AF_INET, "93.184.215.14", &v4.sin_addr), 1);
  EXPECT_TRUE(http::is_public_address(*a4, sizeof v4));
  // The contents are the public address accepted just above; the length alone, one byte short of
  // the structure, turns the answer to false.
  EXPECT_FALSE(http::is_public_address(*a4, sizeof v4 - 1)) << "a short length is refused";

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  // A mapped address arrives with family AF_INET6, so the family alone does not tell which rules
  // apply.
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:169.254.169.254", &v6.sin6_addr), 1);
  const auto* a6 = reinterpret_cast<const sockaddr*>(&v6);
  EXPECT_FALSE(http::is_public_address(*a6, sizeof v6));
  ASSERT_EQ(::inet_pton(AF_INET6, "2606:4700:4700::1111", &v6.sin6_addr), 1);
  EXPECT_TRUE(http::is_public_address(*a6, sizeof v6));

  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  std::strcpy(local.sun_path, "/tmp/x");
  EXPECT_FALSE(http::is_public_address(*reinterpret_cast<const sockaddr*>(&local), sizeof local));
}

}  // namespace
