// Address parsing and checks, the redacted form used in messages, redirects and encodings.
#include "base/http/url.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/error.hpp"

namespace {

TEST(Url, ParsesTheParts) {
  // The scheme comes back in lower case, but the host keeps its spelling and the path keeps its
  // %20 undecoded. A caller comparing hosts has to allow for case.
  http::UrlParts u = http::parse_url("HTTPS://Host.example:8443/a/b%20c?key=x#frag");
  EXPECT_EQ(u.scheme, "https");
  EXPECT_EQ(u.host, "Host.example");
  EXPECT_EQ(u.port, "8443");
  EXPECT_EQ(u.path, "/a/b%20c");
  // An IPv6 host keeps its brackets, the same form is_loopback_host is given below.
  EXPECT_EQ(http::parse_url("http://[::1]/").host, "[::1]");
  EXPECT_EQ(http::parse_url("http://h").path, "/");
}

TEST(Url, UnparsableAddressesAreInvalidRequests) {
  for (const char* bad : {"", "no scheme here", "https://", "http://exa mple.com/"}) {
    // The failure is recorded without leaving the test, so one bad address that parses does not
    // hide the result for the others.
    try {
      http::parse_url(bad);
      ADD_FAILURE() << bad;
    } catch (const http::Error& e) {
      EXPECT_EQ(e.kind(), http::ErrorKind::kInvalidRequest) << bad;
    }
  }
}

TEST(Url, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  };
  // The whole host has to match, not a prefix: "127.0.0.1.evil.com" is an ordinary name. Anything
  // in 127.x.x.x counts, but only with four parts in range, so "127.0.0" and "127.0.0.1234" do
  // not.
  const std::vector<Case> cases = {
      {"localhost", true},           {"LocalHost", true},    {"127.0.0.1", true},
      {"127.1.2.3", true},           {"[::1]", true},        {"127.0.0.1.evil.com", false},
      {"localhost.evil.com", false}, {"128.0.0.1", false},   {"127.0.0", false},
      {"127.0.0.1234", false},       {"example.com", false}, {"[::2]", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(http::is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(Url, RedactionDropsCredentialsQueryAndFragment) {
  EXPECT_EQ(http::redact_url("https://user:pw@h.example:444/p/q?key=SECRET#f"),
            "https://h.example:444/p/q");
  EXPECT_EQ(http::redact_url("https://h.example?key=SECRET"), "https://h.example/");
  // What cannot be parsed cannot be redacted part by part, so a fixed text stands in for all of it
  // and the secret is not repeated.
  EXPECT_EQ(http::redact_url("not an address SECRET"), "<invalid address>");
  EXPECT_EQ(http::describe_request(http::Method::kPatch, "https://h/x?k=1"), "PATCH https://h/x");
}

TEST(Url, ResolvesRedirectTargets) {
  // The relative "c" replaces the last segment "b", and the base's query goes with it.
  EXPECT_EQ(http::resolve_url("https://h/a/b?x=1", "c"), "https://h/a/c");
  EXPECT_EQ(http::resolve_url("https://h/a/b", "/root"), "https://h/root");
  EXPECT_EQ(http::resolve_url("https://h/a", "http://other:81/z"), "http://other:81/z");
}

TEST(Url, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(http::percent_encode("aZ09-._~"), "aZ09-._~");
  // Encoding works on bytes: é is the two bytes C3 A9 and becomes two escapes, with upper-case hex
  // digits.
  EXPECT_EQ(http::percent_encode("a/b ?#%\xc3\xa9"), "a%2Fb%20%3F%23%25%C3%A9");
}

TEST(Url, FormEncodingUsesPlusForSpaces) {
  // A space becomes "+", so a literal "+" has to become %2B or a reader would decode both as
  // spaces.
  EXPECT_EQ(http::form_encode({{"grant_type", "refresh_token"}, {"refresh_token", "a b+c/=&"}}),
            "grant_type=refresh_token&refresh_token=a+b%2Bc%2F%3D%26");
  EXPECT_EQ(http::form_encode({}), "");
}

}  // namespace
