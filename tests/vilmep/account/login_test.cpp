// Sign-in state against the backend stand-in: completing a sign-in, the encrypted saved token
// in a real settings file, and the start-up sign-in from it.
#include "vilmep/account/login.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto/error.hpp"
#include "base/crypto/fernet.hpp"

#include "vilmep/account/firebase_settings.hpp"

#include "tests/vilmep/account/signin_test_support.hpp"

namespace vilmep {
namespace {

using namespace std::chrono_literals;
using testing::Call;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Printed;

// The red line's text comes from the login code's own constant, so the tests that expect it check
// which message is shown and its style, not its wording.
const Printed kRedLine = {std::string(kLoginIncompleteMessage), "red", {}};

// Adds session-level steps and checks to the sign-in fixture. GoogleTest builds a new fixture
// object for each test, so the home folder, and with it the settings file, starts empty every
// time.
class LoginTest : public testing::SigninTest {
 protected:
  Printed greeting(const std::string& email) {
    return {
        "\nYou've been successfully logged in as " + email + ". Vil on! \U0001F918", "green", {}};
  }

  // Reads the token from the file, not from the session, so it shows what a restart would find. A
  // missing file reads as null, which is not an object, and gives empty text.
  std::string saved_token() {
    const json::Json file = read_settings_file();
    return file.is_object() && file["login"].contains("token") ? file["login"]["token"] : "";
  }

  // A restart: a new session state whose settings are read back from the file.
  void restart() {
    // The sign-in state goes first and the settings are then replaced by the file's, so nothing
    // held only in memory can help the next sign-in. The recorded lines, calls and requests are
    // emptied too, so later checks see start-up alone. The log is not cleared here; a test that
    // reads it must do that itself.
    clear_authentication_state();
    session().user_settings = config::ensure_default_user_settings(config::load_user_settings());
    app_.printed.clear();
    app_.calls.clear();
    standin().clear_requests();
  }

  // The ID token is checked for presence only, because it is made afresh and has no constant to
  // compare with.
  void expect_signed_in_as_the_standin_user() {
    const AuthState& auth = session().auth;
    EXPECT_EQ(auth.user_id, kUserId);
    EXPECT_EQ(auth.user_email, kEmail);
    EXPECT_TRUE(auth.firebase_id_token.has_value());
    EXPECT_TRUE(is_logged_in());
  }

  // One value left behind in any of the four fields fails the check, so a half-finished sign-in is
  // caught as well.
  void expect_signed_out() {
    const AuthState& auth = session().auth;
    EXPECT_FALSE(auth.firebase_id_token || auth.firebase_refresh_token || auth.user_id ||
                 auth.user_email);
  }
};

// Needs run_and_drain(), because the analytics event is sent by a background task and might not
// have arrived when the requests are counted.
TEST_F(LoginTest, ACompletedSignInSavesADecryptableTokenInAPrivateFile) {
  json::Json record = page_record();
  record["email"] = "posted@example.com";  // the account service's address is the one kept
  run_and_drain(complete_login(record));
  expect_signed_in_as_the_standin_user();
  EXPECT_EQ(session().auth.firebase_refresh_token, kRefreshToken);
  EXPECT_EQ(app_.printed, std::vector<Printed>{greeting(kEmail)});

  const json::Json file = read_settings_file();
  EXPECT_EQ(file["login"]["auto"], true);
  // The token is decrypted twice: by the login code's own function, then by plain Fernet with the
  // same key. The second pins the stored format, which a matching change to both saving and
  // reading would otherwise hide.
  EXPECT_EQ(decrypt_saved_refresh_token(file["login"]["token"]), kRefreshToken);
  EXPECT_EQ(crypto::Fernet(gp_fernet_key()).decrypt(file["login"]["token"].get<std::string>()),
            kRefreshToken);
  struct stat st {};
  ASSERT_EQ(::stat(settings_file().c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions; 0600 lets only the
  // owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(standin().requests_for("ensure_user_account").size(), 1u);
  const auto events = standin().requests_for("analytics");
  // Stops the test here when the count is wrong, since the next line indexes the first event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json()["events"][0]["name"], "vm_login_success");
}

// Each case spoils one field of an otherwise good record, so a refusal can be put down to that
// field. Nothing may be left behind: no session values, no account set-up request, no printed line
// and no settings file.
TEST_F(LoginTest, UntrustedOrIncompleteRecordsSignNobodyIn) {
  struct Case {
    const char* why;
    const char* key;
    json::Json value;
    // Empty means that any standard exception will do and its text is not compared.
    std::string error;
    // False for records that must be refused before any request goes out, true for those whose
    // fault shows only after asking the backend.
    bool reaches_backend;
  };
  // The first case keeps the refresh_token key with a JSON null value, so it covers a null field
  // and not an absent key.
  const std::vector<Case> cases = {
      {"no refresh token", "refresh_token", nullptr, std::string(kIncompleteCredentials), false},
      {"empty e-mail", "email", "", std::string(kIncompleteCredentials), false},
      {"numeric user id", "user_id", 7, std::string(kIncompleteCredentials), false},
      {"another user", "user_id", "uid-2",
       "The signed-in account does not match the posted user id", true},
      {"forged token", "id_token", "not-a-token", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    standin().clear_requests();
    json::Json record = page_record();
    record[c.key] = c.value;
    try {
      run(complete_login(record));
      ADD_FAILURE() << "complete_login accepted the record";
    } catch (const std::exception& e) {
      if (!c.error.empty()) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
    expect_signed_out();
    EXPECT_EQ(standin().requests().empty(), !c.reaches_backend);
    EXPECT_TRUE(standin().requests_for("ensure_user_account").empty());
  }
  EXPECT_THAT(app_.printed, IsEmpty());
  // Checked once after the loop, which is enough: a file written by any of the cases would still
  // be there.
  EXPECT_TRUE(read_settings_file().is_null());
}

// The first sign-in only serves to put a token in the file; the second has nothing but that file
// to start from.
TEST_F(LoginTest, ARestartSignsInAgainAndRotatesTheSavedToken) {
  run_and_drain(complete_login(page_record()));
  restart();
  const std::string before = saved_token();
  run_and_drain(attempt_auto_login());
  expect_signed_in_as_the_standin_user();
  EXPECT_EQ(app_.printed, std::vector<Printed>{greeting(kEmail)});
  // Input must be enabled as the last step, after the sign-in has finished.
  EXPECT_EQ(app_.calls.back(), (Call{"enable_input", ""}));
  const std::string after = saved_token();
  // Fernet puts a random IV in each token, so encrypting the same refresh token again gives
  // different text. A difference therefore proves that the token was written anew, while the next
  // line shows that its content is still right.
  EXPECT_NE(after, before);
  EXPECT_EQ(decrypt_saved_refresh_token(after), kRefreshToken);
  EXPECT_EQ(standin().requests_for(test_support::BackendStandin::kSecureToken).size(), 1u);
}

// Covers no login section, auto on without a token, and auto off with a token. The token in the
// last case is not decryptable, so trying it despite auto being off would print the red line.
// Input is enabled even when there is nothing to do.
TEST_F(LoginTest, StartUpWithoutATokenOrWithAutoOffDoesNothing) {
  for (const json::Json& settings :
       {json::Json::object(), json::Json{{"login", {{"auto", true}}}},
        json::Json{{"login", {{"auto", false}, {"token", "gAAAA"}}}}}) {
    SCOPED_TRACE(settings.dump());
    session().user_settings = settings;
    app_.calls.clear();
    run_and_drain(attempt_auto_login());
    EXPECT_THAT(app_.printed, IsEmpty());
    EXPECT_EQ(app_.calls, (std::vector<Call>{{"enable_input", ""}}));
    expect_signed_out();
  }
  EXPECT_TRUE(standin().requests().empty());
}

TEST_F(LoginTest, AnUnreadableSavedTokenIsRemovedWithTheRedLine) {
  // A well-formed token under a freshly generated key, so it fails on the key and not on its
  // shape.
  const std::string other_key = crypto::Fernet(crypto::Fernet::generate_key()).encrypt("r");
  // Encrypted with the right key, so decryption itself succeeds and only the check of the
  // resulting bytes can refuse it.
  const std::string invalid_utf8 = crypto::Fernet(gp_fernet_key()).encrypt("\xff\xfe");
  struct Case {
    const char* why;
    json::Json token;
  };
  run(complete_login(page_record()));
  std::string tampered = saved_token();
  // Swaps one character in the middle for another valid base64 letter. The choice between A and B
  // makes sure that it really changes, and Fernet's signature check then fails.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  const std::vector<Case> cases = {
      {"tampered in the file", tampered},
      {"another key", other_key},
      {"a number", 42},
      {"not UTF-8 inside", invalid_utf8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    json::Json file = {{"login", {{"auto", true}, {"token", c.token}}}};
    // The file is written anew for every case, because the case before removed its token, and
    // before restart(), which loads the settings from it.
    files::write_atomic(settings_file(), file.dump());
    restart();
    run_and_drain(attempt_auto_login());
    EXPECT_EQ(app_.printed, std::vector<Printed>{kRedLine});
    expect_signed_out();
    // Only the token is removed; the user's auto choice stays.
    EXPECT_EQ(read_settings_file()["login"], (json::Json{{"auto", true}}));
    EXPECT_THAT(login_failure_reasons(), ElementsAre("Unable to decrypt token"));
    EXPECT_TRUE(standin().requests_for(test_support::BackendStandin::kSecureToken).empty());
  }
}

// Unlike an unreadable token, one that the backend fails to renew may work later, so it stays in
// the file unchanged. That also lets all cases share the one sign-in made before the loop.
TEST_F(LoginTest, ARefusedRefreshKeepsTheTokenForTheNextStart) {
  struct Case {
    const char* why;
    std::optional<test_support::StandinReply> reply;
    // The reason sent with the analytics event. It can be more general than the log line: a reply
    // without a user id is logged as incomplete credentials but reported as a failed account
    // initialization.
    std::string reason;
    std::string log_line;
  };
  const std::vector<Case> cases = {
      {"refused", test_support::StandinReply::json(400, {{"error", {{"message", "BAD"}}}}),
       "Unable to initialize user account", ""},
      {"empty answer", test_support::StandinReply::json(200, json::Json::object()),
       "Unable to refresh token", "DEBUG Auto-login failed: Unable to refresh token"},
      {"no user id",
       test_support::StandinReply::json(200, {{"id_token", "t"}, {"refresh_token", "r"}}),
       "Unable to initialize user account",
       "DEBUG Auto-login failed: Refresh response did not contain complete credentials"},
  };
  run(complete_login(page_record()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    restart();
    log_.clear();
    const std::string before = saved_token();
    standin().script(test_support::BackendStandin::kSecureToken, *c.reply);
    run_and_drain(attempt_auto_login());
    EXPECT_EQ(app_.printed, std::vector<Printed>{kRedLine});
    expect_signed_out();
    EXPECT_EQ(saved_token(), before);
    EXPECT_THAT(login_failure_reasons(), ElementsAre(c.reason));
    if (!c.log_line.empty()) {
      EXPECT_THAT(log_.lines(), Contains(c.log_line));
    }
  }
}

TEST_F(LoginTest, SavingKeepsAutoAndNeverFailsOnABadSection) {
  session().user_settings = {{"login", {{"auto", false}}}};
  save_login_details("r-1");
  EXPECT_EQ(session().user_settings["login"]["auto"], false);
  EXPECT_EQ(decrypt_saved_refresh_token(read_settings_file()["login"]["token"]), "r-1");

  // Removing the file first makes the last check meaningful: if it is still absent after the
  // second save, that save wrote nothing.
  std::filesystem::remove(settings_file());
  // A login section that is text cannot hold a token, so saving leaves it untouched and does not
  // throw.
  session().user_settings = {{"login", "text"}};
  save_login_details("r-2");
  EXPECT_EQ(session().user_settings, (json::Json{{"login", "text"}}));
  EXPECT_TRUE(read_settings_file().is_null());
}

TEST_F(LoginTest, ClearingWritesOnlyWhenATokenWasSaved) {
  for (const json::Json& settings :
       {json::Json::object(), json::Json{{"login", 3}}, json::Json{{"login", {{"auto", false}}}}}) {
    session().user_settings = settings;
    clear_saved_login_token();
    EXPECT_TRUE(read_settings_file().is_null()) << settings.dump();
  }
  // The token is no valid Fernet text, which shows that clearing does not depend on decrypting it.
  session().user_settings = {{"login", {{"auto", false}, {"token", "x"}}}};
  clear_saved_login_token();
  EXPECT_EQ(read_settings_file(), (json::Json{{"login", {{"auto", false}}}}));
}

TEST_F(LoginTest, SmallHelpers) {
  // An empty ID token still counts as signed in, because presence matters and not content; without
  // a user id the answer turns false.
  session().auth.firebase_id_token = "";
  session().auth.user_id = "u";
  EXPECT_TRUE(is_logged_in());
  session().auth.user_id.reset();
  EXPECT_FALSE(is_logged_in());

  using Pair = std::pair<std::optional<json::Json>, std::optional<int>>;
  // Input that is not a JSON object gives two empty values instead of an error, and so does a null
  // port further down.
  EXPECT_EQ(extract_credentials(nullptr), (Pair{}));
  EXPECT_EQ(extract_credentials(json::Json::array({1})), (Pair{}));
  EXPECT_EQ(extract_credentials("text"), (Pair{}));
  EXPECT_EQ(extract_credentials({{"port", 5000}}), (Pair{std::nullopt, 5000}));
  EXPECT_EQ(extract_credentials({{"credentials", {{"a", 1}}}, {"port", nullptr}}),
            (Pair{json::Json{{"a", 1}}, std::nullopt}));

  // Port 0 is still a value, so it gets the general message; only a missing port means that the
  // local server failed to start.
  EXPECT_EQ(login_failure_message(0), "\nUnable to login, please try again later.");
  EXPECT_EQ(login_failure_message(std::nullopt),
            "\nUnable to login: failed to start local authentication server. Please try again "
            "later.");
}

}  // namespace
}  // namespace vilmep
