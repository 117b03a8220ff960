// Backend function calls and the upkeep of the session's ID token. Documents, identity
// operations and account set-up are in firebase_documents.cpp, firebase_identity.cpp and
// firebase_account.cpp.
#include "vilmep/account/firebase.hpp"

#include <cmath>
#include <ctime>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "base/aio/aio.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sodium.hpp"
#include "base/http/client.hpp"
#include "base/http/url.hpp"
#include "base/log/logging.hpp"
#include "base/text/pynum.hpp"

#include "vilmep/account/firebase_settings.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

// Printed by refresh_session_tokens when try_refresh gives no usable reply; kSessionCheckFailed is
// for a std::exception raised in the rest of that step.
constexpr std::string_view kTokenRefreshFailed = "\nToken refresh failed. Please log in again.";
constexpr std::string_view kSessionCheckFailed = "\nError validating session. Please log in again.";

// Replaces the value of the header named `name` (any case), keeping its place, or appends it.
void set_header(http::Headers& headers, std::string_view name, std::string value) {
  // Stops at the first match, so a header keeps its position and is not sent twice when set_header
  // is the one adding it.
  for (http::Header& h : headers) {
    if (http::same_header_name(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  }
  headers.push_back({std::string(name), std::move(value)});
}

// The payload as compact ASCII JSON, sealed for the backend's public key, in base64.
std::string sealed_box_encrypt(const json::Json& payload) {
  try {
    const std::string plaintext = json::dumps_compact(payload);
    const std::string public_key = crypto::base64_decode(sealed_box_server_public_key_b64());
    // Checked here so that a key of the wrong size is reported with its own text instead of
    // reaching the sealing call.
    if (public_key.size() != 32) {
      throw std::invalid_argument("Invalid server public key length; expected 32 bytes");
    }
    return crypto::base64_encode(crypto::sealed_box_seal(public_key, plaintext));
  } catch (const std::exception& e) {
    // Every failure above, the key length check included, leaves as one std::runtime_error with
    // the cause appended. The caller has not sent anything at that point.
    throw std::runtime_error(fmt::format("Failed to encrypt request payload: {}", e.what()));
  }
}

// An empty string counts as no token, the same as an unset one.
bool has_text(const std::optional<std::string>& value) {
  return value.has_value() && !value->empty();
}

std::int64_t unix_now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// Without both tokens there is nothing to refresh, so the answer is false. The comparison is
// strict: with 300 s left the token is kept, with 299 s it is due. An unreadable token has expiry
// 0, which lies far in the past and therefore makes it due.
bool refresh_due(const AuthState& auth) {
  if (!has_text(auth.firebase_id_token) || !has_text(auth.firebase_refresh_token)) return false;
  return get_token_expiry(*auth.firebase_id_token) - unix_now() < kTokenRefreshThresholdSeconds;
}

// Clears all three together so that no user id outlives its tokens. Afterwards refresh_due is
// false, so tasks still queued on the refresh lock return without a request of their own.
void clear_tokens(AuthState& auth) {
  auth.firebase_id_token.reset();
  auth.user_id.reset();
  auth.firebase_refresh_token.reset();
}

// A member that is missing or not a string gives nullopt rather than an exception, so a partial
// refresh reply leaves that token unset.
std::optional<std::string> text_member(const json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The reply of a refresh, or nullopt when the refresh failed in any ordinary way.
aio::Awaitable<std::optional<json::Json>> try_refresh(std::string refresh_token) {
  std::optional<json::Json> reply;
  try {
    reply = co_await refresh_id_token(std::move(refresh_token));
  } catch (...) {
    // Must come first in the handler: catch (...) also takes a cancellation, which would otherwise
    // be turned into an ordinary failed refresh and sign the user out.
    aio::rethrow_if_cancelled();
    co_return std::nullopt;
  }
  // A reply that is valid JSON but no object, such as a list, counts as a failed refresh, since
  // text_member looks members up by key.
  if (!reply->is_object()) co_return std::nullopt;
  co_return reply;
}

// Refreshes the session's tokens once; on failure tells the user and signs the session out.
aio::Awaitable<void> refresh_session_tokens() {
  try {
    // Relies on refresh_due having just found a refresh token. The call gets its own copy, so the
    // request does not depend on the session record while it is suspended.
    std::optional<json::Json> reply =
        co_await try_refresh(*get_state().auth.firebase_refresh_token);
    // The record is looked up after the await, not held across it, because other tasks can change
    // the session in the meantime.
    AuthState& auth = get_state().auth;
    if (!reply) {
      cout(kTokenRefreshFailed, "red");
      clear_tokens(auth);
      co_return;
    }
    auth.firebase_id_token = text_member(*reply, "id_token");
    auth.firebase_refresh_token = text_member(*reply, "refresh_token");
  } catch (const std::exception& e) {
    logging::get_logger().exception("Error checking token expiry: {}. Assuming token is invalid.",
                                    e.what());
    cout(kSessionCheckFailed, "red");
    clear_tokens(get_state().auth);
  }
}

}  // namespace

std::string get_functions_base_url() {
  return functions_base_url();
}

// Headers are built in layers: the auth key and bearer token first, then the caller's, then the
// one describing the body. Because set_header replaces by name, a later layer wins over an earlier
// one. The bearer token is settled before the body is built, so a missing token ends the call
// before any encryption.
aio::Awaitable<json::Json> trigger_function(std::string firebase_function, json::Json payload,
                                            TriggerOptions options) {
  http::Headers headers;
  headers.push_back({std::string(AUTH_HEADER_NAME), encrypted_auth_key()});
  if (options.use_auth_token) {
    std::string token;
    // A token given by the caller bypasses the session completely: no expiry check, no refresh and
    // no look at the session record. ensure_user_account relies on this at sign-in.
    if (options.id_token) {
      token = *options.id_token;
    } else {
      // Tested before ensure_valid_token because that call returns quietly when there is no token
      // to refresh.
      if (!has_text(get_state().auth.firebase_id_token)) {
        throw std::runtime_error(std::string(kAuthTokenUnavailable));
      }
      co_await ensure_valid_token();
      // A failed refresh has signed the session out: there is no token worth sending.
      const std::optional<std::string>& fresh = get_state().auth.firebase_id_token;
      if (!has_text(fresh)) throw std::runtime_error(std::string(kAuthTokenUnavailable));
      token = *fresh;
    }
    headers.push_back({"Authorization", "Bearer " + token});
  }

  http::Request request;
  request.method = http::Method::kPost;
  // The version and the function name form one path segment: a version "v1" and the function
  // "analytics" would give "<base>/v1_analytics".
  request.url = get_functions_base_url() + "/" + std::string(API_VERSION) + "_" + firebase_function;
  for (http::Header& h : options.additional_headers)
    set_header(headers, h.name, std::move(h.value));
  // Set after the caller's headers so that the header always agrees with the body actually sent,
  // whichever form it takes.
  if (options.encrypt) {
    set_header(headers, ENCRYPTION_HEADER_NAME, "true");
    request.body = sealed_box_encrypt(payload);
  } else {
    set_header(headers, "Content-Type", "application/json");
    request.body = json::dumps_compact(payload);
  }
  request.headers = std::move(headers);

  // The cast rounds towards zero, dropping any part finer than a millisecond.
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout);
  co_return co_await internal::send_for_json(std::move(request), timeout);
}

aio::Awaitable<json::Json> internal::send_for_json(http::Request request,
                                                   std::chrono::milliseconds timeout) {
  http::ClientOptions client_options;
  client_options.connect_timeout = timeout;
  client_options.read_timeout = timeout;
  // The client lives in this coroutine's frame, so it is destroyed on return, on an exception and
  // when the frame is torn down.
  http::Client client(client_options);
  http::Response response = co_await client.send(std::move(request));
  // Comes before parsing so that an error reply with a body that is not JSON is reported by its
  // status, not as a parse error.
  response.raise_for_status();
  co_return json::parse(response.body);
}

// Zero doubles as "unreadable" and as a time long past, so refresh_due needs no separate error
// case. Every malformed token ends there, either by an explicit return or through the catch below.
std::int64_t get_token_expiry(std::string_view token) {
  try {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t dot; (dot = token.find('.', start)) != std::string_view::npos;
         start = dot + 1) {
      parts.push_back(token.substr(start, dot - start));
    }
    // The text after the last dot is a part too, even when empty, so a token with two dots gives
    // exactly three parts.
    parts.push_back(token.substr(start));
    if (parts.size() != 3) return 0;

    std::string claims_text(parts[1]);
    // Token parts come without base64 padding, so it is restored up to a multiple of four: 23
    // characters leave r = 3 and get one "=", 22 leave r = 2 and get two.
    if (const std::size_t r = claims_text.size() % 4; r != 0) claims_text.append(4 - r, '=');
    const json::Json claims = json::parse(crypto::base64url_decode(claims_text));
    if (!claims.is_object()) return 0;
    auto exp = claims.find("exp");
    if (exp == claims.end()) return 0;
    if (exp->is_number_unsigned()) {
      const auto value = exp->get<std::uint64_t>();
      // A value above the signed 64-bit maximum has no std::int64_t equivalent and is treated as
      // unreadable.
      return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? static_cast<std::int64_t>(value)
                 : 0;
    }
    if (exp->is_number_integer()) return exp->get<std::int64_t>();
    if (exp->is_number_float()) {
      const double value = std::trunc(exp->get<double>());
      // The bound lies just under 2^63 (about 9.223e18), since casting a double outside the
      // integer's range is undefined. NaN and infinities are caught by the first test.
      if (!std::isfinite(value) || std::fabs(value) >= 9.2e18) return 0;
      return static_cast<std::int64_t>(value);
    }
    if (exp->is_string()) return text::parse_int(exp->get<std::string>()).value_or(0);
    return 0;
  } catch (const std::exception&) {
    return 0;
  }
}

aio::Awaitable<json::Json> refresh_id_token(std::string refresh_token) {
  http::Request request;
  request.method = http::Method::kPost;
  // The key is percent-encoded because it stands in the query string; the refresh token travels in
  // the form body instead.
  request.url = secure_token_url() + "/v1/token?key=" + http::percent_encode(firebase_api_key());
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("grant_type", "refresh_token");
  form.emplace_back("refresh_token", std::move(refresh_token));
  request.body = http::form_encode(form);
  co_return co_await internal::send_for_json(std::move(request), kFirebaseRequestTimeout);
}

// The first check lets callers with a fresh token pass without touching the lock; the second,
// under the lock, keeps queued tasks from repeating a refresh that has just been done.
aio::Awaitable<void> ensure_valid_token() {
  if (!refresh_due(get_state().auth)) co_return;
  // The shared pointer is copied so that the lock stays alive while this task waits on it, even if
  // the session record lets go of its own.
  const std::shared_ptr<aio::Lock> lock = get_state().token_refresh_lock;
  // Held until the coroutine ends, so it covers the whole refresh, including the writing of the
  // new tokens.
  auto held = co_await lock->acquire();
  // Another task may have refreshed the tokens, or cleared them, while this one waited.
  if (!refresh_due(get_state().auth)) co_return;
  co_await refresh_session_tokens();
}

}  // namespace vilmep
