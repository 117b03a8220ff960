// The sign-in page in a real browser: headless Chromium loads the served page, whose Firebase
// scripts come from a loopback stand-in, and the page's own script posts the record (with the
// state) back to the callback, or shows the sign-in error in the page.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/process/process.hpp"

#include "vilmep/account/browser_signin.hpp"
#include "vilmep/account/login.hpp"
#include "vilmep/account/web_browser.hpp"
#include "vilmep/command_handlers/login_cmd.hpp"

#include "tests/support/firebase_web_standin.hpp"
#include "tests/vilmep/account/signin_test_support.hpp"

namespace vilmep {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Tries each PATH entry in order and returns the first with an executable "chromium", or nullopt
// when none has one.
std::optional<std::filesystem::path> find_chromium() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  // With "/a:/b" the rounds look at "/a" (0 to 2) and "/b" (3 to 5), then begin is 6 and the loop
  // ends. The <= also visits an empty last entry, for which the candidate is the relative path
  // "chromium".
  for (std::size_t begin = 0; begin <= dirs.size();) {
    std::size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    const std::filesystem::path candidate =
        std::filesystem::path(dirs.substr(begin, end - begin)) / "chromium";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return std::nullopt;
}

class BrowserSigninChromiumTest : public testing::SigninTest {
 protected:
  void SetUp() override {
    // The search comes first because the opener below dereferences chromium_; a machine without
    // the browser skips the tests instead of failing them.
    chromium_ = find_chromium();
    if (!chromium_) GTEST_SKIP() << "chromium is not installed (scripts/setup.sh --tests)";
    backend_.env().set("VILMEP_FIREBASE_WEB_SDK_URL", web_.base_url());
    // Chromium opens the page, runs its scripts until they are idle, and prints the DOM.
    session().url_opener = UrlOpener([this](const std::string& url) {
      // The opener blocks until Chromium has exited, so by then the page's scripts have run and
      // r.out holds the DOM as they left it. The 20000 is virtual time in the page, in
      // milliseconds, while the 240 seconds limit the real run.
      const process::Result r = process::run(
          {.argv = {chromium_->string(), "--headless", "--no-sandbox", "--disable-gpu",
                    "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                    "--no-proxy-server", "--user-data-dir=" + (profile_.path() / "p").string(),
                    "--virtual-time-budget=20000", "--dump-dom", url}},
          {.timeout = std::chrono::seconds(240)});
      // The lock is taken after the browser run and covers just the store, so a call of dom() is
      // not held up while Chromium works.
      std::lock_guard lock(mu_);
      dom_ = r.out;
      return r.returncode == 0;
    });
  }

  std::string dom() {
    std::lock_guard lock(mu_);
    return dom_;
  }

  test_support::FirebaseWebStandin web_;
  // Keeps the browser's profile in a temporary folder, apart from the profile of whoever runs the
  // tests.
  testing::TempDir profile_;
  std::optional<std::filesystem::path> chromium_;
  std::mutex mu_;
  std::string dom_;
};

TEST_F(BrowserSigninChromiumTest, ThePagePostsTheSignInBackAndTheUserIsSignedIn) {
  web_.sign_in_as({.uid = kUserId,
                   .email = kEmail,
                   .id_token = id_token(std::chrono::hours(1)),
                   .refresh_token = kRefreshToken});
  run_and_drain(command_handlers::login_cmd(session_.command_context(), {"/login"}));
  EXPECT_TRUE(is_logged_in());
  ASSERT_FALSE(app_.printed.empty());
  EXPECT_EQ(app_.printed.back().text,
            "\nYou've been successfully logged in as ann@example.com. Vil on! \U0001F918");
  // The settings file holds the token in encrypted form, so it is decrypted before the comparison
  // with the one the page posted.
  EXPECT_EQ(decrypt_saved_refresh_token(read_settings_file()["login"]["token"]), kRefreshToken);
  // The page must fetch exactly these four files, once each; their order is left open because a
  // browser may load them in parallel.
  EXPECT_THAT(web_.served(), UnorderedElementsAre("/firebasejs/9.6.10/firebase-app-compat.js",
                                                  "/firebasejs/9.6.10/firebase-auth-compat.js",
                                                  "/firebasejs/ui/6.0.1/firebase-ui-auth.js",
                                                  "/firebasejs/ui/6.0.1/firebase-ui-auth.css"));
  EXPECT_THAT(dom(), HasSubstr("Login successful! You can close this window."));
}

TEST_F(BrowserSigninChromiumTest, AFailedSignInShowsItsErrorInThePage) {
  struct Case {
    const char* code;
    const char* message;
    std::string shown;
  };
  // The first code has a text of its own, which leaves out the message "domain". The second shows
  // the general form, built from both values: "boom" and "auth/internal-error".
  const std::vector<Case> cases = {
      {"auth/unauthorized-domain", "domain",
       "Domain not authorized. Ensure 'localhost' is in Firebase Auth authorized domains."},
      {"auth/internal-error", "boom", "Sign-in error: boom (Code: auth/internal-error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    web_.fail_sign_in(c.code, c.message);
    // Chromium has finished with the page before the wait starts: nothing can post any more.
    const json::Json result = run_and_drain(authenticate_via_browser({.timeout = 1s}));
    EXPECT_TRUE(result["credentials"].is_null());
    // The match includes the style attribute, so an error text that is in the page but still
    // hidden does not pass.
    EXPECT_THAT(dom(), HasSubstr("<div id=\"error-message\" style=\"display: block;\">" + c.shown +
                                 "</div>"));
  }
  EXPECT_FALSE(is_logged_in());
}

}  // namespace
}  // namespace vilmep
