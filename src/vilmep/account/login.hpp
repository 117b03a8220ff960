// The session's sign-in state and the one trace a sign-in leaves on disk: the refresh token,
// kept Fernet-encrypted in the `login` section of the user settings (~/.vilmep.json).
//
//   if (!is_logged_in()) ...
//   co_await complete_login(credentials);  // {"user_id", "email", "id_token", "refresh_token"}
//   state.tasks.auto_login_task = background_task(attempt_auto_login(), "auto-login");
//
// A sign-in is trusted only after the account lookup of its ID token names the same user id;
// the e-mail kept and shown is the lookup's. The token is encrypted under the key setting
// gp_fernet_key() (VILMEP_GP_FERNET_KEY); the settings file is written atomically with mode
// 0600 by save_user_settings. No token ever reaches a log line or a message.
//
// Every failed sign-in leaves the session signed out with one red line; the saved token is
// removed only by clear_saved_login_token (at /logout, or when it cannot be decrypted).
// Loop thread only.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep {

inline constexpr std::string_view kIncompleteCredentials =
    "Browser authentication returned incomplete credentials";
inline constexpr std::string_view kLoginIncompleteMessage =
    "\nUnable to complete login. Please try logging in again.";

// Decrypted bytes of a saved token that are not UTF-8.
class TokenDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether the session holds an ID token and a user id (an empty text counts as held).
bool is_logged_in();

// Sets the four sign-in fields of the session to none; the saved token stays.
void clear_authentication_state();

// Sets the four sign-in fields, then saves `refresh_token` with save_login_details.
void commit_authentication_state(std::string id_token, std::string refresh_token,
                                 std::string user_id, std::string user_email);

// Encrypts `refresh_token` into login.token of the session's user settings (creating the
// section, and `auto` true when it is missing) and writes the settings file. Never raises: a
// failure is logged as a warning without the token.
void save_login_details(const std::string& refresh_token);

// The refresh token inside a saved token. Throws std::invalid_argument("Stored refresh token
// must be text") for a value that is not a string, crypto::InvalidToken for a token that does
// not verify under the key, TokenDecodeError for decrypted bytes that are not UTF-8, and
// crypto::Error when the key setting itself is unusable.
std::string decrypt_saved_refresh_token(const json::Json& stored_token);

// Removes login.token and writes the settings file, only when the section is an object that
// holds a token; `auto` is kept.
void clear_saved_login_token();

// (credentials, port) of a browser sign-in result; each none when missing or null, both none
// when `result` is not an object.
std::pair<std::optional<json::Json>, std::optional<int>> extract_credentials(
    const json::Json& result);

// The red line for a browser sign-in that ended without credentials.
std::string login_failure_message(std::optional<int> chosen_port);

// Finishes a sign-in: checks that user_id, email, id_token and refresh_token are non-empty
// texts (else std::invalid_argument(kIncompleteCredentials)), looks the ID token's account up
// and requires its user id to match (else std::runtime_error), sets the account up, commits
// the state with the lookup's e-mail, records the success and prints the green greeting.
// Errors of the backend pass through with the session unchanged.
aio::Awaitable<void> complete_login(json::Json credentials);

// Clears the state, logs "Auto-login failed: <reason>" at debug level and prints the red line.
void report_auto_login_failure(const std::string& reason);

// Credentials from the token service for `refresh_token`: id_token, refresh_token (the new one),
// user_id and the account's email; none when the service answered with an empty record.
// Throws std::invalid_argument for an incomplete answer or an account without e-mail.
aio::Awaitable<std::optional<json::Json>> get_auto_login_credentials(std::string refresh_token);

// The start-up sign-in from the saved token; never raises but cancellation, and always ends by
// handing the input back (receive_command).
aio::Awaitable<void> attempt_auto_login();

}  // namespace vilmep
