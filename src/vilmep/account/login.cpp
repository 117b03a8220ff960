/*
 * Moves a session between signed-out and signed-in, and keeps the refresh token encrypted in the
 * user settings for the next start. Both the browser sign-in record and the start-up sign-in end
 * in complete_login, which checks the account with the service before it commits anything. The
 * start-up path first decrypts the saved token, exchanges it for fresh credentials and then feeds
 * them to complete_login. The shared state is the session's auth record and its user settings, so
 * the order matters: look up, compare, resolve the account, then commit and save.
 */
#include "vilmep/account/login.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/crypto/error.hpp"
#include "base/crypto/fernet.hpp"
#include "base/log/logging.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/account/firebase.hpp"
#include "vilmep/account/firebase_settings.hpp"
#include "vilmep/config/settings_store.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

logging::Logger& login_log() {
  return logging::get_logger("vilmep.login");
}

// The member `key` of `record` when it is a non-empty text.
std::optional<std::string> text_field(const json::Json& record, const char* key) {
  // Missing, non-text and empty members all come back as none, so callers need one test for an
  // unusable field.
  auto it = record.find(key);
  if (it == record.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Hands the input back however the start-up sign-in ends.
struct ReceiveCommandOnExit {
  ReceiveCommandOnExit() = default;
  // A copy would run the destructor twice and hand the input back twice.
  ReceiveCommandOnExit(const ReceiveCommandOnExit&) = delete;
  ReceiveCommandOnExit& operator=(const ReceiveCommandOnExit&) = delete;
  ~ReceiveCommandOnExit() {
    // A destructor is noexcept by default, so an exception leaving it would end the program; it is
    // logged here instead.
    try {
      receive_command();
    } catch (const std::exception& e) {
      login_log().error("Unable to hand the input back: {}", e.what());
    }
  }
};

// What went wrong while reading the saved token: none when it decrypted.
struct Decrypted {
  std::optional<std::string> refresh_token;
  std::string error;
};

// Turns the failures that concern the token itself into text. An exception of another type passes
// on to attempt_auto_login's outer handler, which reports the failure but does not delete the
// saved token.
Decrypted decrypt_or_explain(const json::Json& stored) {
  try {
    return {decrypt_saved_refresh_token(stored), {}};
  } catch (const crypto::InvalidToken& e) {
    return {std::nullopt, e.what()};
  } catch (const std::invalid_argument& e) {
    return {std::nullopt, e.what()};
  } catch (const TokenDecodeError& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace

// Checks presence only: it does not ask whether the ID token has expired.
bool is_logged_in() {
  const AuthState& auth = get_state().auth;
  return auth.firebase_id_token.has_value() && auth.user_id.has_value();
}

void clear_authentication_state() {
  AuthState& auth = get_state().auth;
  auth.firebase_id_token.reset();
  auth.firebase_refresh_token.reset();
  auth.user_id.reset();
  auth.user_email.reset();
}

void commit_authentication_state(std::string id_token, std::string refresh_token,
                                 std::string user_id, std::string user_email) {
  AuthState& auth = get_state().auth;
  auth.firebase_id_token = std::move(id_token);
  // Copied, not moved like its neighbours, because the same text is saved to the settings below.
  auth.firebase_refresh_token = refresh_token;
  auth.user_id = std::move(user_id);
  auth.user_email = std::move(user_email);
  // Runs after the session fields are set, and a failed save is only logged, so the user stays
  // signed in for this session even when the token cannot be stored.
  save_login_details(refresh_token);
}

void save_login_details(const std::string& refresh_token) {
  try {
    const std::string token = crypto::Fernet(gp_fernet_key()).encrypt(refresh_token);
    json::Json& settings = get_state().user_settings;
    // Thrown to reach the handler below, so an unusable settings shape ends as a logged warning
    // like any other save failure.
    if (!settings.is_object()) throw std::invalid_argument("the user settings are not an object");
    if (!settings.contains("login")) settings["login"] = json::Json::object();
    const json::Json& section = settings["login"];
    if (!section.is_object()) throw std::invalid_argument("the login section is not an object");
    std::vector<config::SettingChange> changes{{{"login", "token"}, json::Json(token)}};
    // Added only when absent, so a user who has set `auto` to false keeps that choice across
    // sign-ins.
    if (!section.contains("auto")) changes.push_back({{"login", "auto"}, json::Json(true)});
    config::save_user_setting_changes(settings, changes);
  } catch (const std::exception& e) {
    // Lets a cancellation continue outward instead of being logged as a failed save.
    aio::rethrow_if_cancelled();
    login_log().warning("Unable to save the login token: {}", e.what());
  }
}

std::string decrypt_saved_refresh_token(const json::Json& stored_token) {
  if (!stored_token.is_string()) throw std::invalid_argument("Stored refresh token must be text");
  const crypto::Fernet fernet(gp_fernet_key());
  std::string plain = fernet.decrypt(stored_token.get_ref<const std::string&>());
  // Decryption yields arbitrary bytes; they are checked here before callers treat them as text.
  if (!text::is_valid_utf8(plain)) {
    throw TokenDecodeError("the decrypted refresh token is not valid UTF-8");
  }
  return plain;
}

void clear_saved_login_token() {
  json::Json& settings = get_state().user_settings;
  if (!settings.is_object()) return;
  auto section = settings.find("login");
  // Returning early avoids rewriting the settings file when there is no token to remove.
  if (section == settings.end() || !section->is_object() || !section->contains("token")) return;
  // A change without a value removes the entry, the counterpart of the token change made in
  // save_login_details.
  config::save_user_setting_changes(settings, {{{"login", "token"}, std::nullopt}});
}

std::pair<std::optional<json::Json>, std::optional<int>> extract_credentials(
    const json::Json& result) {
  if (!result.is_object()) return {std::nullopt, std::nullopt};
  std::optional<json::Json> credentials;
  std::optional<int> port;
  auto c = result.find("credentials");
  // Any non-null value is passed on, whatever its type; complete_login is what rejects one that is
  // not an object.
  if (c != result.end() && !c->is_null()) credentials = *c;
  auto p = result.find("port");
  // A port given as text, such as "8080", counts as missing.
  if (p != result.end() && p->is_number_integer()) port = p->get<int>();
  return {credentials, port};
}

std::string login_failure_message(std::optional<int> chosen_port) {
  // No port means the local server never got as far as choosing one, which gives the more specific
  // message.
  if (!chosen_port) {
    return "\nUnable to login: failed to start local authentication server. Please try again "
           "later.";
  }
  return "\nUnable to login, please try again later.";
}

aio::Awaitable<void> complete_login(json::Json credentials) {
  if (!credentials.is_object()) throw std::invalid_argument(std::string(kIncompleteCredentials));
  const std::optional<std::string> user_id = text_field(credentials, "user_id");
  const std::optional<std::string> email = text_field(credentials, "email");
  const std::optional<std::string> id_token = text_field(credentials, "id_token");
  const std::optional<std::string> refresh_token = text_field(credentials, "refresh_token");
  if (!user_id || !email || !id_token || !refresh_token) {
    throw std::invalid_argument(std::string(kIncompleteCredentials));
  }
  // The posted record is trusted only once the account service vouches for its ID token.
  const json::Json account = co_await get_auth_user_data(*id_token);
  const std::optional<std::string> account_id =
      account.is_object() ? text_field(account, "localId") : std::nullopt;
  // `user_id` is known to hold a value here, so an account without a localId also fails this
  // comparison. Passing it proves that `account` is an object, which the e-mail lookup below
  // relies on.
  if (account_id != user_id) {
    throw std::runtime_error("The signed-in account does not match the posted user id");
  }
  const std::optional<std::string> account_email = text_field(account, "email");
  if (!account_email) throw std::invalid_argument("Auth response did not contain an email");

  // Awaited before the commit, so an exception from it leaves the session fields and the saved
  // token as they were.
  co_await resolve_account_active_status(*user_id, *id_token);
  commit_authentication_state(*id_token, *refresh_token, *user_id, *account_email);
  track_login_success(user_id);
  cout("\nYou've been successfully logged in as " + *account_email + ". Vil on! \U0001F918",
       "green");
}

// The reason goes to the debug log alone, while the screen shows a general line.
void report_auto_login_failure(const std::string& reason) {
  clear_authentication_state();
  login_log().debug("Auto-login failed: {}", reason);
  cout(kLoginIncompleteMessage, "red");
}

aio::Awaitable<std::optional<json::Json>> get_auto_login_credentials(std::string refresh_token) {
  const json::Json answer = co_await refresh_id_token(std::move(refresh_token));
  // An empty answer is an ordinary "no credentials" result, whereas a partly filled one is an
  // error and throws below.
  if (answer.is_null() || answer.empty()) co_return std::nullopt;
  const std::optional<std::string> id_token = text_field(answer, "id_token");
  const std::optional<std::string> new_refresh = text_field(answer, "refresh_token");
  const std::optional<std::string> user_id = text_field(answer, "user_id");
  if (!id_token || !new_refresh || !user_id) {
    throw std::invalid_argument("Refresh response did not contain complete credentials");
  }
  // The e-mail is taken from the account lookup, not from the refresh answer. complete_login
  // repeats the lookup later, so a start-up sign-in makes two of them.
  const json::Json account = co_await get_auth_user_data(*id_token);
  const std::optional<std::string> email =
      account.is_object() ? text_field(account, "email") : std::nullopt;
  if (!email) throw std::invalid_argument("Auth response did not contain an email");
  json::Json credentials = json::Json::object();
  credentials["id_token"] = *id_token;
  credentials["refresh_token"] = *new_refresh;
  credentials["user_id"] = *user_id;
  credentials["email"] = *email;
  co_return credentials;
}

aio::Awaitable<void> attempt_auto_login() {
  SessionStore& state = get_state();
  // Declared outside the try block so that it is destroyed last: on each way out, cancellation
  // included, failure messages are printed before the input is handed back.
  ReceiveCommandOnExit hand_back;
  std::exception_ptr failure;
  try {
    const json::Json empty = json::Json::object();
    const json::Json& settings = state.user_settings;
    auto found = settings.is_object() ? settings.find("login") : settings.end();
    // Both arms are const lvalues, so `section` refers to the stored section or to `empty` without
    // a copy; `empty` must therefore stay in scope alongside it.
    const json::Json& section = settings.is_object() && found != settings.end() ? *found : empty;
    if (!section.is_object()) throw std::invalid_argument("the login section is not an object");
    auto auto_entry = section.find("auto");
    // A missing `auto` counts as enabled; a falsy value such as false switches the start-up
    // sign-in off.
    const bool enabled = auto_entry == section.end() || json::is_truthy(*auto_entry);
    auto token = section.find("token");
    // Having nothing to sign in with is no failure, so this exit prints and records nothing.
    if (!enabled || token == section.end()) co_return;

    const Decrypted decrypted = decrypt_or_explain(*token);
    if (!decrypted.refresh_token) {
      track_login_failure("Unable to decrypt token");
      // A token that cannot be decrypted would fail again at each start, so it is deleted. The
      // refresh failure below keeps the token, which lets a later start try again.
      clear_saved_login_token();
      report_auto_login_failure(decrypted.error);
      co_return;
    }
    const std::optional<json::Json> credentials =
        co_await get_auto_login_credentials(*decrypted.refresh_token);
    if (!credentials) {
      track_login_failure("Unable to refresh token");
      report_auto_login_failure("Unable to refresh token");
      co_return;
    }
    co_await complete_login(*credentials);
  } catch (...) {
    aio::rethrow_if_cancelled();
    // Keeps the exception so that the reporting can run after the handler has finished.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const std::string reason = aio::error_message(failure);
  track_login_failure("Unable to initialize user account");
  report_auto_login_failure(reason);
}

}  // namespace vilmep
