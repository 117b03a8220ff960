// Firebase Authentication's Identity Toolkit: sign-in, sign-up, the verification and reset
// mails, and the account lookup by ID token.
#include <stdexcept>

#include "base/aio/aio.hpp"
#include "base/http/url.hpp"

#include "vilmep/account/firebase.hpp"
#include "vilmep/account/firebase_settings.hpp"

namespace vilmep {

namespace {

// POSTs `body` to "/v1/accounts:<operation>" with the web API key.
aio::Awaitable<json::Json> identity_call(std::string_view operation, const json::Json& body) {
  // Nothing is awaited here: the function is no coroutine, and the request owns copies of the
  // operation and the body before it returns, so callers may pass a temporary or a local.
  http::Request request;
  request.method = http::Method::kPost;
  // The key can come from the environment, so it is percent-encoded: a "&" inside it would
  // otherwise end the key parameter early.
  request.url = identity_toolkit_url() + "/v1/accounts:" + std::string(operation) +
                "?key=" + http::percent_encode(firebase_api_key());
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::dumps_compact(body);
  return internal::send_for_json(std::move(request), kFirebaseRequestTimeout);
}

// Sign-in and sign-up post this same record and differ only in the operation name.
json::Json credentials(std::string email, std::string password) {
  json::Json body = json::Json::object();
  body["email"] = std::move(email);
  body["password"] = std::move(password);
  body["returnSecureToken"] = true;
  return body;
}

}  // namespace

aio::Awaitable<json::Json> auth_sign_in(std::string email, std::string password) {
  return identity_call("signInWithPassword", credentials(std::move(email), std::move(password)));
}

aio::Awaitable<json::Json> auth_sign_up(std::string email, std::string password) {
  return identity_call("signUp", credentials(std::move(email), std::move(password)));
}

aio::Awaitable<json::Json> verify_email(std::string id_token) {
  json::Json body = json::Json::object();
  body["requestType"] = "VERIFY_EMAIL";
  body["idToken"] = std::move(id_token);
  return identity_call("sendOobCode", body);
}

// Uses the same sendOobCode operation as verify_email; requestType selects the mail, and the
// account is named by its address instead of an ID token.
aio::Awaitable<json::Json> send_password_reset_email(std::string email) {
  json::Json body = json::Json::object();
  body["requestType"] = "PASSWORD_RESET";
  body["email"] = std::move(email);
  return identity_call("sendOobCode", body);
}

// A coroutine, unlike the calls above, because it has to unpack the reply instead of passing it
// on.
aio::Awaitable<json::Json> get_auth_user_data(std::string id_token) {
  json::Json body = json::Json::object();
  body["idToken"] = std::move(id_token);
  const json::Json reply = co_await identity_call("lookup", body);
  // A reply that is not an object yields end(), so the next test covers it together with a
  // missing, non-array or empty `users`, and front() is reached only when an element exists.
  auto users = reply.is_object() ? reply.find("users") : reply.end();
  if (users == reply.end() || !users->is_array() || users->empty()) {
    throw std::invalid_argument("No user data found for the provided idToken.");
  }
  co_return users->front();
}

}  // namespace vilmep
