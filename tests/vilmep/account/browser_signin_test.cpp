// The browser sign-in flow with a stand-in browser (the URL opener) that loads the page and
// posts a record the way the page does.
#include "vilmep/account/browser_signin.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/account/web_browser.hpp"

#include "tests/support/cancel_once.hpp"
#include "tests/vilmep/account/signin_test_support.hpp"

namespace vilmep {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class BrowserSigninTest : public testing::SigninTest {
 protected:
  // The opener posts `record` through the page (none: it only records the address), answering
  // `opened`.
  void browser_posts(std::optional<json::Json> record, bool opened = true) {
    session().url_opener = UrlOpener([this, record, opened](const std::string& url) {
      {
        std::lock_guard lock(mu_);
        events_.push_back("open " + url);
      }
      if (record) testing::sign_in_through_page(url, *record);
      return opened;
    });
  }

  json::Json sign_in(BrowserSigninOptions options) {
    options.on_port_ready = [this](int port, const std::string& url) {
      std::lock_guard lock(mu_);
      events_.push_back("ready " + std::to_string(port) + " " + url);
    };
    return run_and_drain(authenticate_via_browser(std::move(options)));
  }

  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(BrowserSigninTest, ThePagesRecordComesBackWithTheBoundPort) {
  const json::Json record = page_record();
  browser_posts(record);
  const json::Json result = sign_in({.port = 8080});
  ASSERT_TRUE(result["port"].is_number_integer());
  const int port = result["port"];
  EXPECT_NE(port, 8080);
  EXPECT_EQ(result, (json::Json{{"credentials", record}, {"port", port}}));
  // The address opened carries no secret: it redirects to the page's own.
  const std::vector<std::string> seen = events();
  ASSERT_EQ(seen.size(), 2u);
  const std::string url = seen[1].substr(5);
  EXPECT_EQ(url, "http://localhost:" + std::to_string(port) + "/signin");
  EXPECT_THAT(seen, ElementsAre("ready " + std::to_string(port) + " " + url, "open " + url));
  EXPECT_THAT(log_.lines(), Contains("INFO Authentication successful!"));
}

TEST_F(BrowserSigninTest, ARecordWithoutAnEmailMemberGivesNoCredentials) {
  json::Json record = page_record();
  record.erase("email");
  browser_posts(record);
  const json::Json result = sign_in({});
  EXPECT_TRUE(result["credentials"].is_null());
  EXPECT_TRUE(result["port"].is_number_integer());
  EXPECT_THAT(log_.lines(), Contains("ERROR Authentication callback received invalid data: "
                                     "['user_id', 'id_token', 'refresh_token']"));
}

TEST_F(BrowserSigninTest, WithoutAPostTheWaitTimesOutAndTheBrowserFailureNamesTheAddress) {
  browser_posts(std::nullopt, /*opened=*/false);
  const json::Json result = sign_in({.timeout = 200ms});
  EXPECT_TRUE(result["credentials"].is_null());
  const int port = result["port"];
  const std::vector<std::string> lines = log_.lines();
  EXPECT_THAT(lines, Contains("WARNING Warning: Could not automatically open browser. Please "
                              "manually open the address shown for http://localhost:" +
                              std::to_string(port)));
  EXPECT_THAT(lines, Contains("WARNING Authentication timed out. No login detected within the "
                              "time limit."));
}

TEST_F(BrowserSigninTest, AStoppedWaitPassesTheCancellationOn) {
  bool opened = false;
  session().url_opener = UrlOpener([&opened](const std::string&) {
    opened = true;  // nobody signs in on the page
    return true;
  });
  EXPECT_TRUE(run_and_drain(
      testing::cancel_once(authenticate_via_browser({}), [&opened] { return opened; })));
  EXPECT_THAT(log_.lines(), Contains("WARNING Authentication task was cancelled."));
}

TEST_F(BrowserSigninTest, UnusableSettingsStartNothing) {
  for (const char* key : {"", "abcYOUR_API_KEYdef", "TEST_KEY_REPLACE_ME"}) {
    SCOPED_TRACE(key);
    backend_.env().set("VILMEP_FIREBASE_API_KEY", key);
    browser_posts(std::nullopt);
    log_.clear();
    const json::Json result = sign_in({});
    EXPECT_EQ(result, (json::Json{{"credentials", nullptr}, {"port", nullptr}}));
    EXPECT_THAT(log_.lines(),
                ElementsAre("ERROR \n--- Firebase Configuration Error ---",
                            "ERROR ERROR: Firebase configuration is not set correctly.",
                            "ERROR Ensure firebase_settings exists and has valid values, or that "
                            "FIREBASE_SETTINGS is properly loaded.",
                            "ERROR ------------------------------------\n"));
  }
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace vilmep
