// The account backend client, the system's one road to the service's backend: backend function
// calls with sealed-box bodies, upkeep of the session's ID token, Cloud Firestore documents,
// Firebase Authentication's account operations, and the account set-up at sign-in.
//
//   json::Json reply = co_await trigger_function("take_payment", payload,
//                                                {.use_auth_token = true});
//   co_await ensure_valid_token();   // refreshes an ID token with less than 300 s left
//   json::Json doc = co_await get_document(user_document_path("billing", uid), id_token);
//   bool ready = co_await resolve_account_active_status(uid, id_token);
//
// Every request opens its own HTTP client, carries an explicit time-out and closes the client
// on every path, cancellation included. Nothing retries. Failures: an error status raises
// http::StatusError (status and body), a transport failure http::Error (kind kTimeout for a
// time-out), a success reply that is not JSON json::ParseError; the module's own failures are
// std::runtime_error or std::invalid_argument with the texts given below. Cancellation passes
// through untouched. Tokens, keys and bodies never reach a log line.
//
// Addresses and keys come from firebase_settings.hpp (each with a VILMEP_* override).
// Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/http/message.hpp"
#include "base/json/json.hpp"

#include "vilmep/seconds.hpp"

namespace vilmep {

// ---- Backend functions -------------------------------------------------------------------

inline constexpr std::chrono::seconds kDefaultFunctionTimeout{30};
// The time-out of every other request of this module.
inline constexpr std::chrono::seconds kFirebaseRequestTimeout{30};

inline constexpr std::string_view kAuthTokenUnavailable =
    "Authentication token requested but not available.";

struct TriggerOptions {
  // Send "Authorization: Bearer <token>": `id_token` when given (sent as it is, even empty),
  // else the session's ID token after ensure_valid_token.
  bool use_auth_token = false;
  std::optional<std::string> id_token;
  // Added after the built-in headers; one named like a built-in header replaces it, except
  // that the encryption marker is always "true" on an encrypted call.
  http::Headers additional_headers;
  // Bounds the connection and every silence of the exchange.
  Seconds timeout = kDefaultFunctionTimeout;
  // Send the payload as a sealed box for the backend's public key (base64 text, no content
  // type); false sends it as JSON.
  bool encrypt = true;
};

// POSTs `payload` to the backend function named `firebase_function` (the value of a
// FirebaseFunction member, such as "analytics") and answers its decoded JSON reply.
// Throws std::runtime_error(kAuthTokenUnavailable) when a session token is asked for and the
// session has none, or none is left after a failed refresh (nothing is sent);
// std::runtime_error("Failed to encrypt request payload: <cause>") when the payload or the
// public key cannot be used (nothing is sent); the error of get_state() before the session
// record exists; the HTTP and JSON errors above.
aio::Awaitable<json::Json> trigger_function(std::string firebase_function, json::Json payload,
                                            TriggerOptions options = {});

// "https://<region>-<project>.cloudfunctions.net" unless overridden; no final "/".
std::string get_functions_base_url();

// ---- ID token expiry and refresh ---------------------------------------------------------

// An ID token is refreshed when it has less than this many seconds left.
inline constexpr std::int64_t kTokenRefreshThresholdSeconds = 300;

// The "exp" claim of a JSON Web Token (Unix seconds, a fraction dropped); 0 when it cannot be
// read. The signature is not checked: use the answer for the expiry only.
std::int64_t get_token_expiry(std::string_view token);

// Exchanges `refresh_token` at the secure-token endpoint and answers the decoded reply (with
// "id_token", "refresh_token", "user_id"...). Throws the HTTP and JSON errors above.
aio::Awaitable<json::Json> refresh_id_token(std::string refresh_token);

// Refreshes the session's tokens when both are set and the ID token has less than 300 s left.
// One refresh runs at a time; a task that waited for it finds the new tokens and sends none of
// its own. A failed refresh prints "\nToken refresh failed. Please log in again." in red and
// clears the ID token, user id and refresh token; it never raises, except the error of
// get_state() before the session record exists. Cancellation passes through.
aio::Awaitable<void> ensure_valid_token();

// ---- Cloud Firestore documents -----------------------------------------------------------

// "<firestore>/v1/projects/<project>/databases/(default)/documents".
std::string get_firestore_base_url();

// Document paths are relative to the documents base ("users/<uid>"); each "/"-separated
// segment is percent-encoded on its way into the address, and a path with an empty, "." or
// ".." segment is refused with std::invalid_argument before any request. The typed field maps
// (`data`, the "fields" of a reply) pass through unchanged. A missing document is a
// StatusError with status 404. The token is neither checked nor refreshed here.
aio::Awaitable<json::Json> get_document(std::string document_path, std::string id_token);
// POSTs to the collection; with a non-empty `document_id` the document gets that id.
aio::Awaitable<json::Json> create_document(std::string collection,
                                           std::optional<std::string> document_id, json::Json data,
                                           std::string id_token);
aio::Awaitable<json::Json> overwrite_document(std::string document_path, json::Json data,
                                              std::string id_token);
// Changes only the fields named by `data`'s keys. An empty `data` is refused with
// std::invalid_argument (without a field mask the service would replace the whole document).
aio::Awaitable<json::Json> update_document(std::string document_path, json::Json data,
                                           std::string id_token);
aio::Awaitable<json::Json> delete_document(std::string document_path, std::string id_token);

// The typed field map of a returned document (the object itself, not a copy); null when the
// document is not an object or its "fields" member is missing or not an object.
const json::Json* get_document_fields(const json::Json& document);

// Whether `user_id` can name a document: not empty, and holding none of "/", "..", "?", "#".
bool is_safe_user_id(std::string_view user_id);

// "<collection>/<user_id>". Throws std::invalid_argument for an unsafe user id.
std::string user_document_path(std::string_view collection, std::string_view user_id);

// ---- Identity account operations ---------------------------------------------------------

// Each POSTs one JSON body to the Identity Toolkit with the web API key and answers the decoded
// reply; nothing is validated locally.
aio::Awaitable<json::Json> auth_sign_in(std::string email, std::string password);
aio::Awaitable<json::Json> auth_sign_up(std::string email, std::string password);
aio::Awaitable<json::Json> verify_email(std::string id_token);
aio::Awaitable<json::Json> send_password_reset_email(std::string email);
// The account record the ID token belongs to (the first of the reply's "users"). Throws
// std::invalid_argument("No user data found for the provided idToken.") when there is none.
aio::Awaitable<json::Json> get_auth_user_data(std::string id_token);

// ---- Account set-up at sign-in -----------------------------------------------------------

// Answers true once the user's users/<uid> and billing/<uid> documents exist and are complete:
// read first (a failed read counts as incomplete), else set up by the backend function
// "ensure_user_account" with `id_token` as bearer token. Throws std::invalid_argument for an
// unsafe non-empty user id (nothing is sent), and the errors of ensure_user_account.
aio::Awaitable<bool> resolve_account_active_status(std::string user_id, std::string id_token);

// Reads both documents at once; true when both are complete. Never raises but cancellation:
// an empty user id or token, a failed read or a malformed document answer false.
aio::Awaitable<bool> probe_existing_user_account(std::string user_id, std::string id_token);

// Asks the backend to set the account up. Throws std::runtime_error "User account
// initialization was unsuccessful." unless the reply's "success" is JSON true, "User account
// initialization returned an invalid response." unless its "payload" is an object, and the
// errors of trigger_function.
aio::Awaitable<bool> ensure_user_account(std::string id_token);

namespace internal {

// The completeness rules of the two account documents. A null document stands for a failed
// read.
bool is_complete_existing_account(const json::Json* user_document,
                                  const json::Json* billing_document, std::string_view user_id);
bool has_valid_user_fields(const json::Json& fields, std::string_view user_id);
bool has_valid_billing_fields(const json::Json& fields, std::string_view user_id);
// {"integerValue": "<whole number in base 10>"} or {"doubleValue": <finite number>}.
bool has_valid_balance_field(const json::Json& fields, std::string_view field_name);
// {"stringValue": "<text not blank>"}, {"timestampValue": "<text not blank>"}: the one key.
bool has_non_empty_string_field(const json::Json& fields, std::string_view field_name);
bool has_non_empty_timestamp_field(const json::Json& fields, std::string_view field_name);

// Sends `request` with its own client, both time-outs set to `timeout`, and answers the
// decoded reply; raises http::StatusError outside 2xx.
aio::Awaitable<json::Json> send_for_json(http::Request request, std::chrono::milliseconds timeout);

}  // namespace internal

}  // namespace vilmep
