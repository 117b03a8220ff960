/*
 * Checks how URLs are taken apart, which port strings are accepted and which hosts count as
 * loopback. The cases are independent of each other and work on strings alone.
 */
#include "base/url/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Url, SplitsLikeUrlsplit) {
  auto p = url::split("HTTPS://User:Pw@Example.COM:8443/path?q=1#f");
  // A failed split must stop the test, since the lines below dereference `p`.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "https");
  EXPECT_EQ(p->netloc, "User:Pw@Example.COM:8443");
  EXPECT_EQ(p->host, "example.com");
  EXPECT_EQ(p->port, "8443");

  p = url::split("http://[::1]:80/x");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, "80");

  // Without "//" there is no netloc, so the text before the colon becomes the scheme.
  p = url::split("localhost:8080");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "localhost");
  EXPECT_EQ(p->host, "");

  // A scheme cannot start with a digit.
  p = url::split("1http://h");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "");

  EXPECT_FALSE(url::split("http://[::1/x"));
  EXPECT_FALSE(url::split("http://::1]/x"));
  EXPECT_FALSE(url::split("http://[example.com]/"));
}

TEST(Url, Ports) {
  // The value counts, not the length: "000080" is port 80.
  for (const char* ok : {"", "0", "80", "65535", "000080"})
    EXPECT_TRUE(url::is_valid_port(ok)) << ok;
  for (const char* bad : {"65536", "99999999999", "8a", "+80", "-1", "80:90", " 80"}) {
    EXPECT_FALSE(url::is_valid_port(bad)) << bad;
  }
}

TEST(Url, LoopbackHosts) {
  for (const char* h :
       {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.255.0.9", "::1"}) {
    EXPECT_TRUE(url::is_loopback_host(h)) << h;
  }
  for (const char* h :
       {"", "example.com", "localhost.example.com", "128.0.0.1", "::2", "0.0.0.0"}) {
    EXPECT_FALSE(url::is_loopback_host(h)) << h;
  }
}

}  // namespace
