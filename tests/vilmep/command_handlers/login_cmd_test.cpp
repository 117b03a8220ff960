// /login and /logout with the recording terminal application, the backend stand-in and a
// stand-in browser (the URL opener) that loads the sign-in page and posts a record.
#include "vilmep/command_handlers/login_cmd.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/account/login.hpp"
#include "vilmep/account/web_browser.hpp"
#include "vilmep/command_handlers/job_tracker.hpp"
#include "vilmep/command_handlers/logout_cmd.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/eventually.hpp"
#include "tests/vilmep/account/signin_test_support.hpp"

namespace vilmep {
namespace {

using testing::Call;
using ::testing::ElementsAre;
using testing::Printed;

class LoginCmdTest : public testing::SigninTest {
 protected:
  // The stand-in browser posts `record` through the page.
  void browser_posts(json::Json record) {
    // The record is copied into the opener, because the opener runs during a later login(), when
    // this function's parameter is gone.
    session().url_opener = UrlOpener([record](const std::string& url) {
      testing::sign_in_through_page(url, record);
      return true;
    });
  }

  void login() {
    run_and_drain(command_handlers::login_cmd(session_.command_context(), {"/login"}));
  }

  // The link line of the run that opened `url`.
  static Printed link_line(const std::string& url) {
    // A printed line holds its whole text, an empty overall style, and the pieces with their own
    // styles. The address occurs three times: in the text, as the second piece, and inside that
    // piece's link style.
    const std::string intro = "\nIf the login page did not automatically open, visit: ";
    return {intro + url, "", {{intro, "default"}, {url, "blue link " + url}}};
  }

  // The address the link line named.
  std::string linked_url() const {
    const std::string& text = app_.printed.at(0).text;
    return text.substr(text.find("http://"));
  }

  // Compared with the whole list of calls, so input must be disabled once and handed back once, in
  // that order, whether the login succeeds or fails.
  const std::vector<Call> bracket_ = {{"disable_input", "Logging you in"}, {"enable_input", ""}};
};

TEST_F(LoginCmdTest, TheBrowsersRecordSignsTheUserIn) {
  browser_posts(page_record());
  login();
  // A fatal check, since the lines below index into the list.
  ASSERT_EQ(app_.printed.size(), 2u);
  EXPECT_EQ(app_.printed[0], link_line(linked_url()));
  EXPECT_EQ(app_.printed[1].text,
            "\nYou've been successfully logged in as ann@example.com. Vil on! \U0001F918");
  EXPECT_EQ(app_.calls, bracket_);
  EXPECT_TRUE(is_logged_in());
  // The file does not hold the token as plain text to compare with; it has to be decrypted first
  // to give back kRefreshToken.
  EXPECT_EQ(decrypt_saved_refresh_token(read_settings_file()["login"]["token"]), kRefreshToken);
}

// Another program on this machine that found the port posts its own account's record before the
// user signs in: it is refused and said, and the user's own sign-in goes on.
TEST_F(LoginCmdTest, ARecordForgedByAnotherProgramIsRefusedAndSaid) {
  json::Json forged = page_record();
  forged["user_id"] = "uid-2";
  forged["email"] = "mallory@example.com";
  const json::Json record = page_record();
  // Starts at 0, so the check for 403 also fails if the forged post was never made.
  int forged_status = 0;
  session().url_opener = UrlOpener([&](const std::string& url) {
    // The forged record goes first on purpose: its refusal must leave the sign-in open, or the
    // genuine record posted next would find nobody to take it.
    forged_status = testing::forge_through_port(testing::port_of(url), forged).status;
    testing::sign_in_through_page(url, record);
    return true;
  });
  login();
  EXPECT_EQ(forged_status, 403);
  ASSERT_EQ(app_.printed.size(), 3u);
  EXPECT_EQ(app_.printed[0], link_line(linked_url()));
  EXPECT_EQ(app_.printed[1],
            (Printed{"\nA sign-in record that did not come from the page vilmep opened was "
                     "refused: another program on this machine tried to sign you in.",
                     "yellow",
                     {}}));
  EXPECT_EQ(app_.printed[2].text,
            "\nYou've been successfully logged in as ann@example.com. Vil on! \U0001F918");
  // The forged record named uid-2, so this shows that nothing of it was taken over.
  EXPECT_EQ(session().auth.user_id, kUserId);
}

TEST_F(LoginCmdTest, EveryFailureKeepsTheSignInAndPrintsOneRedLine) {
  // `line` is what the user sees and `reason` is what gets reported, and the two vary
  // independently: a missing e-mail has its own line, while a null token and a foreign user id
  // share one line and one reason.
  struct Case {
    const char* why;
    const char* key;  // member of the posted record to change
    json::Json value;
    bool erase;
    std::string line;
    std::string reason;
  };
  const std::string incomplete(kLoginIncompleteMessage);
  const std::vector<Case> cases = {
      {"no e-mail member", "email", nullptr, true, "\nUnable to login, please try again later.",
       "Unable to login"},
      {"null refresh token", "refresh_token", nullptr, false, incomplete,
       "Unable to initialize user account"},
      {"another user", "user_id", "uid-2", false, incomplete, "Unable to initialize user account"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    sign_in(std::chrono::hours(1));  // signed in before: a failed /login keeps that sign-in
    // The checks below compare whole lists, so what the previous round and sign_in() left behind
    // has to go first.
    app_.printed.clear();
    app_.calls.clear();
    standin().clear_requests();
    json::Json record = page_record();
    // A missing member and a member set to null are different inputs. When `erase` is set, the
    // row's `value` is not used.
    if (c.erase) {
      record.erase(c.key);
    } else {
      record[c.key] = c.value;
    }
    browser_posts(record);
    login();
    ASSERT_EQ(app_.printed.size(), 2u);
    EXPECT_EQ(app_.printed[0], link_line(linked_url()));
    EXPECT_EQ(app_.printed[1], (Printed{c.line, "red", {}}));
    EXPECT_EQ(app_.calls, bracket_);
    EXPECT_TRUE(is_logged_in());
    EXPECT_EQ(session().auth.user_id, kUserId);
    EXPECT_EQ(session().auth.user_email, kEmail);
    EXPECT_THAT(login_failure_reasons(), ElementsAre(c.reason));
  }
  // Holds after all the rounds: neither the earlier sign-ins nor the failed logins wrote a
  // settings file.
  EXPECT_TRUE(read_settings_file().is_null());
}

TEST_F(LoginCmdTest, WithoutUsableSettingsNoServerRunsAndNoLinkIsShown) {
  // This key value counts as no key at all, so the command gives up early. The browser is set up
  // anyway, and the single red line with no link before it shows that it was never sent to a page.
  backend_.env().set("VILMEP_FIREBASE_API_KEY", "YOUR_API_KEY");
  browser_posts(page_record());
  login();
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nUnable to login: failed to start local authentication "
                                   "server. Please try again later.",
                                   "red",
                                   {}}}));
  EXPECT_EQ(app_.calls, bracket_);
  EXPECT_THAT(login_failure_reasons(), ElementsAre("Unable to login"));
}

TEST_F(LoginCmdTest, AFailedLoginKeepsTheSavedTokenForTheNextStart) {
  browser_posts(page_record());
  login();
  // The stored form of the token is kept as it stands and compared again after the failed login,
  // so a rewrite with a different value would show as well as a removal.
  const json::Json saved = read_settings_file()["login"]["token"];
  json::Json record = page_record();
  record["user_id"] = "uid-2";
  browser_posts(record);
  login();
  EXPECT_TRUE(is_logged_in());
  EXPECT_EQ(session().auth.user_email, kEmail);
  EXPECT_EQ(read_settings_file()["login"]["token"], saved);
}

TEST_F(LoginCmdTest, TheResetStopsAWaitingLoginAndKeepsTheSignIn) {
  sign_in(std::chrono::hours(1));
  bool opened = false;
  session().url_opener = UrlOpener([&opened](const std::string&) {
    opened = true;  // nobody signs in on the page
    return true;
  });
  // The coroutine uses the closure's captured references, and the closure is a temporary that
  // lives until this whole statement ends. That suffices because run_and_drain finishes the
  // coroutine within the statement.
  run_and_drain([&]() -> aio::Awaitable<void> {
    // The command runs as a task of its own so that this coroutine can go on and reset the program
    // while the login is waiting.
    const aio::Task<> command =
        aio::spawn(command_handlers::login_cmd(session_.command_context(), {"/login"}), "login");
    // Waits until the browser has been called, so the reset meets a login that is already waiting
    // for the page and not one that has yet to begin.
    EXPECT_TRUE(co_await test_support::co_eventually([&opened] { return opened; }));
    co_await abort_process();
    // Unstopped, the sign-in would wait for the page for minutes.
    co_await aio::wait_for(command, std::chrono::seconds(60));
  }());
  // Fatal, because back() on an empty list is undefined.
  ASSERT_FALSE(app_.printed.empty());
  EXPECT_EQ(app_.printed.back(),
            (Printed{"\nVilmep has been reset, enter a command to continue.", "yellow", {}}));
  EXPECT_TRUE(is_logged_in());
  EXPECT_EQ(session().auth.user_email, kEmail);
  // The session must not keep a handle to the stopped login, and a reset is not reported as a
  // failed login, which the next check covers.
  EXPECT_FALSE(session().tasks.pending_login_task.valid());
  EXPECT_TRUE(login_failure_reasons().empty());
  EXPECT_EQ(app_.calls.back(), (Call{"enable_input", ""}));
}

TEST_F(LoginCmdTest, LogoutForgetsTheTokenAndWritesOnlyWhenThereWasOne) {
  browser_posts(page_record());
  login();
  app_.printed.clear();
  command_handlers::logout_cmd();
  EXPECT_FALSE(is_logged_in());
  // Logging out removes the token alone: the "login" member stays, with its "auto" entry.
  EXPECT_EQ(read_settings_file()["login"], (json::Json{{"auto", true}}));
  // With the file gone and no token left, a needless write by the second logout would create the
  // file again, and its absence proves there was none.
  std::filesystem::remove(settings_file());
  command_handlers::logout_cmd();
  EXPECT_FALSE(std::filesystem::exists(settings_file()));
  const Printed done = {"\nLogout successful!", "green", {}};
  EXPECT_EQ(app_.printed, (std::vector<Printed>{done, done}));
}

}  // namespace
}  // namespace vilmep
