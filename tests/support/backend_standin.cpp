// The stand-in's server, routing, recording, scripted replies, backend functions and version
// documents. Tokens, accounts and Firestore are in backend_standin_accounts.cpp.
#include "tests/support/backend_standin.hpp"

#include <httplib.h>
#include <strings.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/error.hpp"

namespace test_support {
namespace {

// A string shorter than the prefix compares unequal, so no length check is needed first.
bool starts_with(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The status goes out twice, as the HTTP status and as `response_code` in the body.
StandinReply function_error(int status, const std::string& message) {
  return StandinReply::json(
      status,
      Json{{"success", false}, {"payload", {{"error", message}}}, {"response_code", status}});
}

}  // namespace

StandinReply StandinReply::json(int status, const Json& body) {
  return StandinReply{status, body.dump(), "application/json", {}, {}};
}

StandinReply StandinReply::text(int status, std::string body, std::string content_type) {
  return StandinReply{status, std::move(body), std::move(content_type), {}, {}};
}

// Names match without regard to case. If a header was sent more than once, the first one wins.
std::optional<std::string> StandinRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

// Prefers the decrypted text that check_function_call() stored, so callers read sealed and plain
// requests alike.
Json StandinRequest::json() const {
  return Json::parse(opened_body.value_or(body));
}

// Headers become an object, so of several with the same key the last value is kept. `opened_body`
// appears just for requests whose sealed body was opened.
Json StandinRequest::to_json() const {
  Json headers_json = Json::object();
  for (const auto& [key, value] : headers)
    headers_json[key] = value;
  Json out{{"route", route},
           {"method", method},
           {"target", target},
           {"headers", headers_json},
           {"body", body}};
  if (opened_body) out["opened_body"] = *opened_body;
  return out;
}

// The routes are registered before start(), because requests can reach handle() on server threads
// from then on.
BackendStandin::BackendStandin(StandinOptions options)
    : options_(std::move(options)),
      lifecycle_{{"end-of-life", {{"version", "0.0.0"}}}, {"deprecated", {{"version", "0.0.0"}}}} {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  httplib::Server& s = server_.server();
  s.Get(".*", handler);
  s.Post(".*", handler);
  s.Put(".*", handler);
  s.Patch(".*", handler);
  s.Delete(".*", handler);
  server_.start();
}

// `stopping_` is set under the mutex that answer() waits with, so a delayed reply cannot miss the
// wakeup. Waking comes before server_.stop(), so that pending delays end early instead of being
// sat out during shutdown.
BackendStandin::~BackendStandin() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_.stop();
}

// With api_version "v1_19", "analytics" gives the path "/v1_19_analytics"; handle() strips the
// same prefix to get the route back.
std::string BackendStandin::function_url(const std::string& function) const {
  return server_.url("/" + options_.api_version + "_" + function);
}

std::string BackendStandin::firestore_base_url() const {
  return server_.url("/v1/projects/" + options_.project_id + "/databases/(default)/documents");
}

// Queued replies are used up one per request, in order, and go before a responder or default of
// the same route.
void BackendStandin::script(const std::string& route, StandinReply reply) {
  std::lock_guard lock(mu_);
  scripts_[route].push_back(std::move(reply));
}

// Unlike a scripted reply, a default is not used up; a second call for the route replaces it.
void BackendStandin::set_default(const std::string& route, StandinReply reply) {
  std::lock_guard lock(mu_);
  defaults_[route] = std::move(reply);
}

void BackendStandin::set_responder(const std::string& route,
                                   std::function<StandinReply(const StandinRequest&)> responder) {
  std::lock_guard lock(mu_);
  responders_[route] = std::move(responder);
}

void BackendStandin::set_version_lifecycle(Json document) {
  std::lock_guard lock(mu_);
  lifecycle_ = std::move(document);
}

void BackendStandin::set_package_version(std::string version) {
  std::lock_guard lock(mu_);
  package_version_ = std::move(version);
}

void BackendStandin::set_readme(std::string text) {
  std::lock_guard lock(mu_);
  readme_ = std::move(text);
}

// Returns a copy made under the lock, so the caller can walk it while new requests are being
// recorded.
std::vector<StandinRequest> BackendStandin::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<StandinRequest> BackendStandin::requests_for(const std::string& route) const {
  std::lock_guard lock(mu_);
  std::vector<StandinRequest> out;
  for (const StandinRequest& r : requests_) {
    if (r.route == route) out.push_back(r);
  }
  return out;
}

void BackendStandin::clear_requests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void BackendStandin::on_request(std::function<void(const StandinRequest&)> callback) {
  std::lock_guard lock(mu_);
  on_request_ = std::move(callback);
}

// Finds the route, checks function calls, records the request, then replies. A refused call is
// recorded too, but it returns before scripted() and so leaves the queued replies untouched.
void BackendStandin::handle(const httplib::Request& req, httplib::Response& res) {
  StandinRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  rec.query.insert(req.params.begin(), req.params.end());
  for (const auto& [key, value] : req.headers) {
    // The HTTP library adds these four entries itself; the client did not send them.
    if (key != "REMOTE_ADDR" && key != "REMOTE_PORT" && key != "LOCAL_ADDR" &&
        key != "LOCAL_PORT") {
      rec.headers.emplace_back(key, value);
    }
  }
  rec.body = req.body;

  const std::string function_prefix = "/" + options_.api_version + "_";
  const std::string documents =
      "/v1/projects/" + options_.project_id + "/databases/(default)/documents";
  std::optional<StandinReply> refused;
  if (rec.path == "/v1/token") {
    rec.route = kSecureToken;
  } else if (starts_with(rec.path, "/v1/accounts:")) {
    // Drops "/v1/" and keeps the rest: "/v1/accounts:x" becomes "accounts:x", the form builtin()
    // looks for.
    rec.route = rec.path.substr(4);
  } else if (rec.path == documents || starts_with(rec.path, documents + "/")) {
    rec.route = kFirestore;
  } else if (rec.path == "/version_lifecycle.json") {
    rec.route = kVersionLifecycle;
  } else if (rec.path == "/pypi/vilmep/json") {
    rec.route = kPackageIndex;
  } else if (rec.path == "/README.md") {
    rec.route = kReadme;
  } else if (starts_with(rec.path, function_prefix) && rec.path.size() > function_prefix.size()) {
    rec.route = rec.path.substr(function_prefix.size());
    // Must run before the request is recorded, since it fills in `opened_body`.
    refused = check_function_call(rec);
  }

  std::function<void(const StandinRequest&)> callback;
  {
    // Recording comes before the reply, so a client that has its answer can already find the
    // request in requests().
    std::lock_guard lock(mu_);
    requests_.push_back(rec);
    callback = on_request_;
  }
  // Runs on a copy outside the lock, so the callback may itself call methods that take `mu_`.
  if (callback) callback(rec);

  if (refused) return answer(*refused, res);
  if (std::optional<StandinReply> reply = scripted(rec)) return answer(*reply, res);
  answer(builtin(rec), res);
}

std::optional<StandinReply> BackendStandin::check_function_call(StandinRequest& rec) {
  if (rec.method != "POST") return function_error(405, "functions take POST only");
  // header() gives an empty optional for a missing header, which compares unequal to the key, so
  // missing and wrong keys both end in 401.
  if (rec.header("X-Vilmep-Auth-Key") != options_.auth_key) {
    return function_error(401, "missing or wrong client auth key");
  }
  // A plain body passes through with `opened_body` unset.
  if (rec.header("X-Vilmep-Encrypted") != "true") return std::nullopt;
  try {
    rec.opened_body = crypto::sealed_box_open(options_.sealed_box_keys.public_key,
                                              options_.sealed_box_keys.secret_key,
                                              crypto::base64_decode(rec.body));
  } catch (const crypto::Error&) {
    return function_error(400, "the sealed body does not open");
  }
  return std::nullopt;
}

// Tries the route's queue, then its responder, then its default; nullopt sends handle() on to
// builtin(). With one queued reply and a default, the first request gets the queued reply and
// later ones the default.
std::optional<StandinReply> BackendStandin::scripted(const StandinRequest& rec) {
  std::function<StandinReply(const StandinRequest&)> responder;
  {
    std::lock_guard lock(mu_);
    auto queue = scripts_.find(rec.route);
    // A drained queue stays in the map, so finding the route is not enough.
    if (queue != scripts_.end() && !queue->second.empty()) {
      StandinReply reply = std::move(queue->second.front());
      queue->second.pop_front();
      return reply;
    }
    auto found = responders_.find(rec.route);
    if (found != responders_.end()) {
      responder = found->second;
    } else {
      auto fallback = defaults_.find(rec.route);
      if (fallback != defaults_.end()) return fallback->second;
      return std::nullopt;
    }
  }
  return responder(rec);
}

void BackendStandin::answer(const StandinReply& reply, httplib::Response& res) {
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mu_);
    // Waiting releases `mu_`, so other requests go on during the delay. The predicate ignores
    // stray wakeups and ends the wait once the destructor sets `stopping_`.
    stop_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
  }
  res.status = reply.status;
  for (const auto& [key, value] : reply.headers)
    res.set_header(key, value);
  res.set_content(reply.body, reply.content_type);
}

StandinReply BackendStandin::builtin(const StandinRequest& rec) {
  if (rec.route == kSecureToken) return secure_token(rec);
  if (starts_with(rec.route, "accounts:")) return identity(rec);
  if (rec.route == kFirestore) return firestore(rec);
  // handle() leaves the route empty when no path pattern matched.
  if (rec.route.empty()) return StandinReply::json(404, Json{{"error", "no such route"}});
  bool is_document =
      rec.route == kVersionLifecycle || rec.route == kPackageIndex || rec.route == kReadme;
  // Any other route left at this point is a backend function name.
  if (!is_document) return function_call(rec.route, rec);
  if (rec.method != "GET") return StandinReply::json(405, Json{{"error", "GET only"}});
  // Taken this late so that the handlers called above run without the lock; it guards the
  // documents against the setters.
  std::lock_guard lock(mu_);
  if (rec.route == kVersionLifecycle) return StandinReply::json(200, lifecycle_);
  if (rec.route == kPackageIndex) {
    return StandinReply::json(200, Json{{"info", {{"version", package_version_}}}});
  }
  return StandinReply::text(200, readme_, "text/markdown");
}

// Analytics calls succeed without a script, while an unknown function gets a 404 naming it, which
// shows a test what it forgot to script.
StandinReply BackendStandin::function_call(const std::string& function, const StandinRequest& rec) {
  if (function == "analytics") {
    return StandinReply::json(
        200, Json{{"success", true}, {"payload", Json::object()}, {"response_code", 200}});
  }
  if (function == "ensure_user_account") return ensure_user_account(rec);
  return function_error(404, "no scripted reply for " + function);
}

}  // namespace test_support
