// Telling public addresses from those of this machine and its local networks, on literals and on
// socket addresses.
#include "base/http/address_class.hpp"

#include <cstring>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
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
  for (const Case& c : cases)
    EXPECT_EQ(http::is_public_address_literal(c.literal), c.is_public) << c.literal;
}

TEST(AddressClass, JudgesSocketAddressesOfBothFamiliesOnly) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(80);
  ASSERT_EQ(::inet_pton(AF_INET, "10.0.0.1", &v4.sin_addr), 1);
  const auto* a4 = reinterpret_cast<const sockaddr*>(&v4);
  EXPECT_FALSE(http::is_public_address(*a4, sizeof v4));
  ASSERT_EQ(::inet_pton(AF_INET, "93.184.215.14", &v4.sin_addr), 1);
  EXPECT_TRUE(http::is_public_address(*a4, sizeof v4));
  EXPECT_FALSE(http::is_public_address(*a4, sizeof v4 - 1)) << "a short length is refused";

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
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
