/*
 * Checks which addresses may be opened in a browser and how an accepted one gets there.
 * open_in_browser() hands it either to the session's url_opener, replaced here by a recorder, or
 * to a command taken from the BROWSER variable. The tests for the second way start real programs,
 * so the results arrive through the file system.
 */
#include "vilmep/account/web_browser.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/loop.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Plain http passes only for this machine, by name, IPv4 or bracketed IPv6. The scheme may be in
// capitals, but a missing host, a space or a control character is refused.
TEST(WebBrowser, OnlyHttpsAndLoopbackHttpAreOpened) {
  struct Case {
    std::string url;
    bool openable;
  };
  const std::vector<Case> cases = {
      {"https://checkout.stripe.com/c/pay/cs_test_a1#fid", true},
      {"HTTPS://billing.example.com/p", true},
      {"http://127.0.0.1:8080/session", true},
      {"http://localhost/session", true},
      {"http://[::1]:9/x", true},
      {"http://checkout.stripe.com/c/pay", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com/x", false},
      {"https://", false},
      {"https://example.com/a b", false},
      {"https://example.com/\x1b]8;;x", false},
      {"", false},
      {"-https://example.com", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_openable_url(c.url), c.openable) << c.url;
  }
}

TEST(WebBrowser, TheOpenerSeesOnlyAcceptedAddresses) {
  std::vector<std::string> opened;
  TempDir dir;
  testing::SessionFixture session(dir.path());
  // Answers true for everything, so the false result below can only come from the address check.
  session.store.url_opener = [&](const std::string& url) {
    opened.push_back(url);
    return true;
  };
  EXPECT_TRUE(aio::run(open_in_browser("https://example.com/pay")));
  EXPECT_FALSE(aio::run(open_in_browser("javascript:alert(1)")));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/pay"}));
}

TEST(WebBrowser, TheBrowserGetsTheAddressAsOneArgumentWithoutAShell) {
  TempDir dir;
  const fs::path stub = dir / "browser";
  const fs::path record = dir / "args";
  // The script writes its arguments to a side file and then renames it, so the record is complete
  // as soon as it exists.
  testing::write_file(stub,
                      "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.out\"\n"
                      "mv \"$0.out\" \"" +
                          record.string() + "\"\n");
  fs::permissions(stub, fs::perms(0755));
  ScopedEnv env;
  env.set("BROWSER", stub.string() + " --new-tab %s:other-browser");
  const std::string url =
      "https://example.com/pay?a=1&b=$(touch%20" + (dir / "pwned").string() + ")";
  EXPECT_TRUE(aio::run(open_in_browser(url)));
  // The browser runs as a process of its own, so its record is waited for.
  ASSERT_TRUE(test_support::eventually([&record] { return fs::exists(record); }));
  // One argument per line: an address that was split or altered on the way would show here.
  EXPECT_EQ(testing::read_file(record), "--new-tab\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(WebBrowser, AMissingBrowserAnswersFalse) {
  ScopedEnv env;
  env.set("BROWSER", "/nonexistent/browser");
  EXPECT_FALSE(aio::run(open_in_browser("https://example.com/pay")));
}

TEST(WebBrowser, AddressSegmentIsBlueAndNoHyperlink) {
  EXPECT_EQ(address_segment("https://x.y/z"), (StyledSegment{"https://x.y/z", "blue"}));
}

}  // namespace
}  // namespace vilmep
