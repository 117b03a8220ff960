// The local sign-in server's answers: the page at "/" and the record posted to "/callback".
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sodium.hpp"
#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/account/browser_signin.hpp"
#include "vilmep/account/firebase_settings.hpp"

namespace vilmep {

namespace {

// Answers the requests of one browser sign-in and hands its outcome to a waiting future. A GET of
// "/signin" redirects to the page's keyed address, the page carries a secret state, and the record
// posted to "/callback" must bring that state back. Each request passes the host check before it
// is routed, and a post must also pass the origin check. GET and POST handling run under one
// mutex, which guards the one-time flags, while the list of refusals has a lock of its own. The
// future is settled through deliver or fail, whichever comes first, and not at all once close has
// run.
logging::Logger& browser_signin_handler_log() {
  return logging::get_logger();
}

// The names by which a browser on this machine reaches the server.
constexpr std::string_view kLocalNames[] = {"localhost", "127.0.0.1", "[::1]"};

// Used for header names and Host values, which are compared without regard to case. The casts to
// unsigned char matter because std::tolower is undefined for a negative char, as a byte beyond
// ASCII may be.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Compares without stopping at the first difference, so that timing tells nothing of the state.
bool same_secret(std::string_view a, std::string_view b) {
  // Lengths may be told apart early because they are no secret: the key is always 64 hex digits.
  // Past this point the loop visits every byte.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Each XOR is zero only for equal bytes and the OR keeps any bit once set, so one differing pair
  // is enough: 'a' (0x61) against 'b' (0x62) leaves 3 in diff.
  return diff == 0;
}

// Replaces each occurrence in place. The search resumes after the inserted value, so a value that
// itself contains the token is not expanded again and cannot loop. The token must not be empty.
void replace_all(std::string& text, std::string_view token, std::string_view value) {
  for (std::size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + value.size())) {
    text.replace(at, token.size(), value);
  }
}

// JSON placed inside <script>: "<", ">" and "&" escaped so that no markup can end the element
// (the writer already escapes U+2028 and U+2029 with everything else beyond ASCII).
std::string script_json(const json::Json& value) {
  std::string out;
  for (char c : json::dumps_line(value)) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Escapes text for an attribute in double quotes, as the template writes them; a single quote
// passes through unchanged. Working character by character means the "&" of an entity just written
// is not escaped again: a&b gives a&amp;b.
std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

SigninAnswer json_answer(int status, const json::Json& body) {
  return {status, "application/json", json::dumps_line(body)};
}

// The error shape of the "/callback" answers: an object with status "error" and a message. The
// page's script shows this body as text when the post fails.
SigninAnswer status_answer(int status, const std::string& message) {
  json::Json body = json::Json::object();
  body["status"] = "error";
  body["message"] = message;
  return json_answer(status, body);
}

// The HTTP layer's error response: the status with its message, logged as an error.
SigninAnswer error_response(int status, const std::string& message) {
  browser_signin_handler_log().error("HTTP Server Error: code {}, message {}", status, message);
  return {status, "text/plain; charset=utf-8", message};
}

// The media type of a Content-Type value, without parameters, lower-cased.
std::string media_type(std::string_view value) {
  // Without a ";" find gives npos and substr takes the whole value. "Application/JSON;
  // charset=utf-8" is cut to "Application/JSON" and comes out as "application/json".
  std::string type(value.substr(0, value.find(';')));
  return text::to_lower(text::strip(type));
}

}  // namespace

// Lists only the member names, so that a record can be logged without its tokens or email address.
std::string signin_member_names(const json::Json& record) {
  json::Json names = json::Json::array();
  for (auto it = record.begin(); it != record.end(); ++it)
    names.push_back(it.key());
  return json::py_repr(names);
}

// The first header of that name wins when it is repeated. An absent header gives nullopt, which
// callers can tell from one that is present with an empty value.
std::optional<std::string> SigninRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_case(key, name)) return value;
  }
  return std::nullopt;
}

// The page key is drawn here, apart from the state passed in: the key admits a request to the
// page, while the state proves that a record came from it. Knowing the page's address therefore
// does not reveal the state.
AuthHandler::AuthHandler(aio::Future<json::Json> future, int port, std::string state)
    : future_(std::move(future)),
      port_(port),
      state_(std::move(state)),
      page_key_(new_signin_state()) {}

std::string AuthHandler::page_address() const {
  return "http://localhost:" + std::to_string(port_) + "/?key=" + page_key_;
}

// Carries no key: the browser learns the keyed address from the redirect that open_page sends.
std::string AuthHandler::opening_address() const {
  return "http://localhost:" + std::to_string(port_) + "/signin";
}

void AuthHandler::refuse_other_user() {
  refuse(SigninRefusal::kOtherUser);
}

// Returns a copy made under the lock, so the caller can go through it while requests are still
// adding refusals.
std::vector<SigninRefusal> AuthHandler::refusals() const {
  std::lock_guard lock(refused_mu_);
  return refused_;
}

// Keeps each kind once, in the order first seen, so repeated requests do not make the list grow.
// It takes refused_mu_ rather than mu_ because it is called both with mu_ held, from the GET and
// POST paths, and without it, through refuse_other_user. Code holding refused_mu_ must not go on
// to take mu_, or the two orders could deadlock.
void AuthHandler::refuse(SigninRefusal refusal) {
  std::lock_guard lock(refused_mu_);
  if (std::find(refused_.begin(), refused_.end(), refusal) == refused_.end())
    refused_.push_back(refusal);
}

std::string signin_refusal_message(SigninRefusal refusal) {
  switch (refusal) {
    case SigninRefusal::kForgedRecord:
      return "A sign-in record that did not come from the page vilmep opened was refused: another "
             "program on this machine tried to sign you in.";
    case SigninRefusal::kPageAskedAgain:
      return "The sign-in page was asked for again at its one-time address and refused: unless "
             "you reloaded it, another program on this machine read that address.";
    case SigninRefusal::kOtherUser:
      return "A connection to the sign-in server from a program of another user of this machine "
             "was refused.";
  }
  // Reached only by a value that the switch does not name; a new kind of refusal needs its own
  // case or its message is empty.
  return "";
}

std::shared_ptr<AuthHandler> create_auth_handler(aio::Future<json::Json> future, int port,
                                                 std::string state) {
  return std::make_shared<AuthHandler>(std::move(future), port, std::move(state));
}

// 32 random bytes become 64 hex digits, which can stand in a query string without any encoding. It
// serves for the page key as well as for a state.
std::string new_signin_state() {
  return crypto::hex_encode(crypto::random_bytes(32));
}

std::string AuthHandler::render_page() const {
  json::Json settings = firebase_settings();
  // Null or empty settings become an empty object, so the script finds no apiKey and shows its own
  // message about missing configuration instead of starting Firebase.
  if (settings.is_null() || settings.empty()) settings = json::Json::object();
  std::string page(HTML_TEMPLATE);
  replace_all(page, "{firebase_settings_placeholder}", script_json(settings));
  // The state is written as a JSON string with its quotes, which is why the template has no quotes
  // around this token.
  replace_all(page, "{signin_state_placeholder}", script_json(state_));
  // This token stands inside attributes, not in the script, hence the different escaping; it
  // occurs four times in the template.
  replace_all(page, "{firebase_sdk_placeholder}", html_attribute(firebase_web_sdk_url()));
  return page;
}

// An empty result means the request may go on; otherwise it holds the answer to send. The port
// must match too: on port 50000 "LOCALHOST:50000" passes, while "localhost" alone or a missing
// Host gets 403. Another name that merely resolves to this machine is refused as well.
std::optional<SigninAnswer> AuthHandler::check_host(const SigninRequest& request) const {
  const std::string port = std::to_string(port_);
  const std::optional<std::string> host = request.header("Host");
  if (host) {
    for (std::string_view name : kLocalNames) {
      if (equals_ignoring_case(*host, std::string(name) + ":" + port)) return std::nullopt;
    }
  }
  browser_signin_handler_log().warning("Refused a sign-in request for another host.");
  return status_answer(403, "Forbidden host");
}

// A browser names the page that posts in Origin, exactly as the page's own address was written
// (lower case, the port always given). A post without one came from no page of ours.
std::optional<SigninAnswer> AuthHandler::check_origin(const SigninRequest& request) const {
  const std::optional<std::string> origin = request.header("Origin");
  if (origin) {
    for (std::string_view name : kLocalNames) {
      // The scheme is part of the match, and the comparison is exact, so an Origin of "null" is
      // refused like any other unlisted value.
      if (*origin == "http://" + std::string(name) + ":" + std::to_string(port_)) {
        return std::nullopt;
      }
    }
  }
  browser_signin_handler_log().warning("Refused a sign-in record from another origin.");
  return status_answer(403, "Forbidden origin");
}

SigninAnswer AuthHandler::do_GET(const SigninRequest& request) {
  // Held for the whole request, so of two requests arriving together on different connections only
  // one can find opened_ or page_served_ still false.
  std::lock_guard lock(mu_);
  if (std::optional<SigninAnswer> refused = check_host(request)) return *refused;
  // A bare "/" is sent on as well, so that it gets the 403 explaining which address to use instead
  // of a 404.
  if (request.target == "/" || request.target.starts_with("/?key=")) return serve_page(request);
  if (request.target == "/signin") return open_page();
  if (request.target == "/favicon.ico") return {204, "", ""};
  return error_response(404, "File not found: " + request.target);
}

SigninAnswer AuthHandler::open_page() {
  if (opened_) {
    browser_signin_handler_log().warning("Refused the sign-in address opened a second time.");
    refuse(SigninRefusal::kPageAskedAgain);
    return {403, "text/plain; charset=utf-8",
            "This sign-in address was already used. Run /login again."};
  }
  // Set before the redirect is answered, and never cleared. The page has a separate flag, so
  // following this redirect still counts as the page's first request.
  opened_ = true;
  // 303 makes the browser fetch the Location with GET, and no-store keeps the redirect, which
  // contains the key, out of its cache.
  return {303, "", "", {{"Location", "/?key=" + page_key_}, {"Cache-Control", "no-store"}}};
}

SigninAnswer AuthHandler::serve_page(const SigninRequest& request) {
  constexpr std::string_view kKeyed = "/?key=";
  // The prefix test must come first: for "/" the target has one character, and substr from
  // position 6 would throw std::out_of_range.
  const bool keyed = request.target.starts_with(kKeyed) &&
                     same_secret(std::string_view(request.target).substr(kKeyed.size()), page_key_);
  if (!keyed) {
    // A wrong or missing key is only logged. It is not recorded as a refusal, and it does not use
    // up the page's single serving.
    browser_signin_handler_log().warning("Refused the sign-in page to a request without its key.");
    return {403, "text/plain; charset=utf-8",
            "This sign-in page opens only at the address vilmep opened. Run /login again."};
  }
  if (page_served_) {
    browser_signin_handler_log().warning("Refused the sign-in page asked for a second time.");
    refuse(SigninRefusal::kPageAskedAgain);
    return {403, "text/plain; charset=utf-8",
            "This sign-in address was already used. Run /login again."};
  }
  // The page is built whole before anything is sent, so a failure is a clean 500.
  try {
    std::string page = render_page();
    // Set only after rendering has succeeded, so a page that could not be built does not count as
    // served.
    page_served_ = true;
    return {200, "text/html; charset=utf-8", std::move(page)};
  } catch (const std::exception& e) {
    browser_signin_handler_log().exception("Error encoding HTML or replacing config: {}", e.what());
    // Without a page no record can arrive, so the waiting sign-in is ended with the reason instead
    // of being left to wait.
    fail(std::make_exception_ptr(
        std::runtime_error(std::string("Failed to generate login page: ") + e.what())));
    return error_response(500, "Server Error: Failed to generate login page.");
  }
}

SigninAnswer AuthHandler::do_POST(const SigninRequest& request) {
  std::lock_guard lock(mu_);
  if (std::optional<SigninAnswer> refused = check_host(request)) return *refused;
  if (request.target != "/callback") {
    return error_response(404, "File not found: " + request.target);
  }
  if (std::optional<SigninAnswer> refused = check_origin(request)) {
    // Only posts that reached "/callback" on an accepted host are recorded as forged; a wrong host
    // or path is answered without a record of it.
    refuse(SigninRefusal::kForgedRecord);
    return *refused;
  }
  try {
    return take_record(request);
  } catch (const std::exception& e) {
    browser_signin_handler_log().exception("Error processing POST data: {}", e.what());
    // Whatever take_record throws becomes a JSON 500, such as a body that parses but is not an
    // object. Such a failure does not call fail, so a later correct post can still complete the
    // sign-in.
    return status_answer(500, e.what());
  }
}

// Records that fail a check are refused and leave the sign-in waiting: only the page of this
// sign-in, which knows the state, can end it.
SigninAnswer AuthHandler::take_record(const SigninRequest& request) {
  // A missing Content-Type is read as empty text and so gets the same 415 as a wrong one.
  if (media_type(request.header("Content-Type").value_or("")) != "application/json") {
    browser_signin_handler_log().warning("Refused a sign-in record that is not application/json.");
    return status_answer(415, "Content-Type must be application/json");
  }
  const std::optional<std::string> length = request.header("Content-Length");
  if (!length) return status_answer(411, "Content-Length required");
  // The limit is applied to the bytes received, not to the number stated in Content-Length; a body
  // of exactly the limit is accepted.
  if (request.body.size() > kMaxCallbackBodyBytes) {
    return status_answer(413, "Request body too large");
  }
  json::Json record;
  try {
    record = json::parse(request.body);
  } catch (const json::ParseError& e) {
    browser_signin_handler_log().exception("Error decoding JSON from POST data: {}", e.what());
    return status_answer(400, "Invalid JSON format");
  }
  if (!record.is_object()) throw std::invalid_argument("the sign-in record is not a JSON object");
  auto state = record.find("state");
  // The order of these tests matters: the iterator must be valid before it is read, and the value
  // must be a string before get_ref can give it as one. A state that is a number is refused here
  // with 403 and does not raise an error.
  if (state == record.end() || !state->is_string() ||
      !same_secret(state->get_ref<const std::string&>(), state_)) {
    browser_signin_handler_log().warning("Refused a sign-in record without this sign-in's state.");
    refuse(SigninRefusal::kForgedRecord);
    return status_answer(403, "Invalid sign-in state");
  }
  // The state has done its work, so neither the log line below nor the receiver of the record sees
  // it. The iterator found above must not be used after this.
  record.erase("state");
  browser_signin_handler_log().debug("Received auth data from browser: {}",
                                     signin_member_names(record));
  // Missing members cause a warning only and the record is still delivered, so its receiver has to
  // check them. A member that is present but null passes here: the page sends a null email for a
  // user without one.
  if (!record.contains("user_id") || !record.contains("email") || !record.contains("id_token")) {
    browser_signin_handler_log().warning(
        "Warning: Received incomplete auth data structure from browser. Missing one of "
        "'user_id', 'email', 'id_token'.");
  }
  deliver(std::move(record));
  json::Json body = json::Json::object();
  body["status"] = "success";
  return json_answer(200, body);
}

// exchange sets the flag and returns its former value in one atomic step, so of several calls to
// deliver and fail only the first touches the future. Later records are dropped with a warning.
void AuthHandler::deliver(json::Json record) {
  if (done_.exchange(true)) {
    browser_signin_handler_log().warning("Future was already done when POST callback received.");
    return;
  }
  future_.set_result(std::move(record));
}

void AuthHandler::fail(std::exception_ptr error) {
  if (done_.exchange(true)) return;
  future_.set_exception(std::move(error));
}

// Shuts out later results without settling the future, so whoever waits on it must be released by
// other means. It takes no lock and does not wait for a request in progress; a deliver that has
// already passed its check still sets its result.
void AuthHandler::close() {
  done_ = true;
}

}  // namespace vilmep
