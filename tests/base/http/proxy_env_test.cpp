// The proxy the environment names for a request, and whether it is asked by name.
#include "base/http/proxy_env.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"

namespace {

// Checks two pure lookups against tables: which proxy the environment gives for a scheme and host,
// and whether a given proxy takes host names. The first test rebuilds the environment for each row
// from this list, so a variable the lookup reads but the list lacks would let the machine's own
// setting leak into the results.
const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

TEST(EnvironmentProxy, ReadsTheVariablesAsCurlDoes) {
  struct Case {
    const char* why;
    std::vector<std::pair<const char*, const char*>> env;
    const char* scheme;
    const char* host;
    // Compared as a whole optional, so nullopt (no proxy) and an empty string are different
    // results. The row with an empty https_proxy expects nullopt: the empty value ends the search
    // before ALL_PROXY's p:3 is reached.
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "https", "example.com", std::nullopt},
      {"http_proxy for http", {{"http_proxy", "p:1"}}, "http", "example.com", "p:1"},
      {"HTTP_PROXY is not read", {{"HTTP_PROXY", "p:1"}}, "http", "example.com", std::nullopt},
      {"http_proxy is not for https",
       {{"http_proxy", "p:1"}},
       "https",
       "example.com",
       std::nullopt},
      {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "p:2"}}, "https", "example.com", "p:2"},
      {"lower case first", {{"https_proxy", "p:1"}, {"HTTPS_PROXY", "p:2"}}, "https", "a.b", "p:1"},
      {"ALL_PROXY behind", {{"ALL_PROXY", "p:3"}}, "http", "example.com", "p:3"},
      {"empty means none",
       {{"https_proxy", ""}, {"ALL_PROXY", "p:3"}},
       "https",
       "a.b",
       std::nullopt},
      {"no_proxy *", {{"all_proxy", "p:3"}, {"no_proxy", "*"}}, "http", "a.b", std::nullopt},
      {"no_proxy domain and its subdomains",
       {{"all_proxy", "p:3"}, {"no_proxy", "other, .example.com"}},
       "http",
       "api.Example.com",
       std::nullopt},
      {"no_proxy domain itself",
       {{"all_proxy", "p:3"}, {"NO_PROXY", "example.com"}},
       "http",
       "example.com.",
       std::nullopt},
      {"no_proxy is no suffix match",
       {{"all_proxy", "p:3"}, {"no_proxy", "ample.com"}},
       "http",
       "example.com",
       "p:3"},
      {"no_proxy network",
       {{"all_proxy", "p:3"}, {"no_proxy", "10.0.0.0/8"}},
       "http",
       "10.1.2.3",
       std::nullopt},
      {"no_proxy other network",
       {{"all_proxy", "p:3"}, {"no_proxy", "10.0.0.0/8"}},
       "http",
       "11.1.2.3",
       "p:3"},
      {"no_proxy IPv6 address",
       {{"all_proxy", "p:3"}, {"no_proxy", "::1 fd00::/8"}},
       "http",
       "[fd12::5]",
       std::nullopt},
      {"no_proxy names no address",
       {{"all_proxy", "p:3"}, {"no_proxy", "example.com"}},
       "http",
       "10.0.0.7",
       "p:3"},
  };
  for (const Case& c : cases) {
    vilmep::testing::ScopedEnv env;
    // Clearing must come before the row's own values are set, or it would erase them.
    for (const char* name : kProxyVariables)
      env.unset(name);
    for (const auto& [name, value] : c.env)
      env.set(name, value);
    EXPECT_EQ(http::environment_proxy(c.scheme, c.host), c.proxy) << c.why;
  }
}

TEST(EnvironmentProxy, SocksProxiesThatTakeAddressesAreToldApart) {
  // The scheme alone decides, in either case, and a proxy without one counts as taking names. One
  // letter separates socks5h (true) from socks5 (false).
  const std::pair<const char*, bool> cases[] = {
      {"http://proxy:3128", true},    {"proxy:3128", true},
      {"HTTPS://proxy:443", true},    {"socks5h://127.0.0.1:1080", true},
      {"socks4a://proxy:1080", true}, {"socks5://127.0.0.1:1080", false},
      {"SOCKS4://proxy:1080", false},
  };
  for (const auto& [proxy, by_name] : cases)
    EXPECT_EQ(http::proxy_resolves_names(proxy), by_name) << proxy;
}

}  // namespace
