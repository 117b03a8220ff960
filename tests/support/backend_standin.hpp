// A loopback stand-in for the service's outside world, speaking the same protocols: the
// backend functions (sealed-box bodies opened with a test key pair, the auth-key header
// checked), Firebase's secure-token and Identity Toolkit endpoints, Firestore documents over
// REST, the version-lifecycle and package-index documents, and the README.
//
//   crypto::BoxKeyPair keys = crypto::box_keypair();
//   test_support::BackendStandin standin({.auth_key = "k", .api_key = "a",
//                                         .sealed_box_keys = keys});
//   standin.script("take_payment", test_support::StandinReply::json(402, {{"success", false}}));
//   ... point the program at standin.base_url() ...
//   standin.requests_for("take_payment")[0].json()   // the opened, parsed body
//
// Every route answers from its script queue first (first in, first out), then from its responder
// or else its default reply, then with its built-in behaviour. Routes (paths below base_url()):
//   "<function>"        POST /<api_version>_<function>; built in: "analytics" (success) and
//                       "ensure_user_account" (creates the users/ and billing/ documents);
//                       others answer 404 until scripted. Every call must carry the auth key
//                       (else 401); a body marked "X-Vilmep-Encrypted: true" must open (else 400).
//   "secure_token"      POST /v1/token?key=<api_key>, form body: refreshes an ID token.
//   "accounts:lookup", "accounts:signInWithPassword", "accounts:signUp",
//   "accounts:sendOobCode"   POST /v1/<route>?key=<api_key>, JSON body.
//   "firestore"         GET, POST, PUT, PATCH, DELETE under /v1/projects/<project_id>/databases/
//                       (default)/documents; needs "Authorization: Bearer <ID token it issued>".
//   "version_lifecycle" GET /version_lifecycle.json
//   "package_index"     GET /pypi/vilmep/json
//   "readme"            GET /README.md
// The server runs on 127.0.0.1 (ephemeral port) on a thread of its own; the destructor cuts
// scripted delays short and joins it. All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto/sodium.hpp"

#include "tests/support/http_test_server.hpp"

namespace test_support {

using Json = nlohmann::ordered_json;

struct StandinReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waits this long before answering (cut short when the stand-in stops).
  std::chrono::milliseconds delay{0};

  static StandinReply json(int status, const Json& body);
  static StandinReply text(int status, std::string body, std::string content_type = "text/plain");
};

struct StandinRequest {
  std::string route;  // see the route list above; "" for an unknown path
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent: path and query, still percent-encoded
  std::multimap<std::string, std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The plaintext of a sealed function body.
  std::optional<std::string> opened_body;

  std::optional<std::string> header(const std::string& name) const;
  // The opened body, or else the body, parsed as JSON. Throws nlohmann's error when not JSON.
  Json json() const;
  // The record as JSON (for logs of the standalone program).
  Json to_json() const;
};

struct StandinAccount {
  std::string user_id;
  std::string email;
  std::string password;
  std::string refresh_token;
};

struct StandinOptions {
  std::string api_version = "v1_19";
  std::string auth_key;  // expected in X-Vilmep-Auth-Key on every function call
  std::string api_key;   // expected as ?key= on token and account calls
  std::string project_id = "vilmep-test";
  crypto::BoxKeyPair sealed_box_keys;  // the backend's key pair
  std::chrono::seconds id_token_lifetime{3600};
};

class BackendStandin {
 public:
  static constexpr const char* kSecureToken = "secure_token";
  static constexpr const char* kLookup = "accounts:lookup";
  static constexpr const char* kSignIn = "accounts:signInWithPassword";
  static constexpr const char* kSignUp = "accounts:signUp";
  static constexpr const char* kSendOobCode = "accounts:sendOobCode";
  static constexpr const char* kFirestore = "firestore";
  static constexpr const char* kVersionLifecycle = "version_lifecycle";
  static constexpr const char* kPackageIndex = "package_index";
  static constexpr const char* kReadme = "readme";

  // Starts serving at once. Throws std::runtime_error when it cannot bind.
  explicit BackendStandin(StandinOptions options);
  ~BackendStandin();
  BackendStandin(const BackendStandin&) = delete;
  BackendStandin& operator=(const BackendStandin&) = delete;

  const StandinOptions& options() const { return options_; }
  int port() const { return server_.port(); }
  // "http://127.0.0.1:<port>": the base of the functions, token, identity and Firestore hosts.
  std::string base_url() const { return server_.url(); }
  std::string function_url(const std::string& function) const;
  // The secure-token endpoint, without "?key=".
  std::string secure_token_url() const { return server_.url("/v1/token"); }
  std::string firestore_base_url() const;
  std::string version_lifecycle_url() const { return server_.url("/version_lifecycle.json"); }
  std::string package_index_url() const { return server_.url("/pypi/vilmep/json"); }
  std::string readme_url() const { return server_.url("/README.md"); }

  // Queues `reply` as the next answer of `route`.
  void script(const std::string& route, StandinReply reply);
  // The answer of `route` whenever its queue is empty.
  void set_default(const std::string& route, StandinReply reply);
  // Answers `route` from its request whenever its queue is empty (before the default). Runs on a
  // server thread, outside the stand-in's lock.
  void set_responder(const std::string& route,
                     std::function<StandinReply(const StandinRequest&)> responder);

  // Accounts known to the token and identity endpoints.
  void add_account(StandinAccount account);
  // An ID token for `user_id` (a JSON Web Token whose "exp" claim is `expires_at`, Unix seconds)
  // that the stand-in accepts until then.
  std::string issue_id_token(const std::string& user_id, std::int64_t expires_at);

  // Firestore documents, by path below the documents base ("users/<uid>"); fields in the typed
  // REST form.
  void put_document(const std::string& path, Json fields);
  std::optional<Json> document_fields(const std::string& path) const;

  void set_version_lifecycle(Json document);
  void set_package_version(std::string version);
  void set_readme(std::string text);

  std::vector<StandinRequest> requests() const;
  std::vector<StandinRequest> requests_for(const std::string& route) const;
  void clear_requests();
  // Called (on a server thread) with every request as it is recorded.
  void on_request(std::function<void(const StandinRequest&)> callback);

 private:
  struct Document {
    Json fields;
    std::string create_time;
    std::string update_time;
  };
  struct IdToken {
    std::string user_id;
    std::int64_t expires_at;
  };

  void handle(const httplib::Request& req, httplib::Response& res);
  void answer(const StandinReply& reply, httplib::Response& res);
  std::optional<StandinReply> scripted(const StandinRequest& rec);
  StandinReply builtin(const StandinRequest& rec);
  StandinReply function_call(const std::string& function, const StandinRequest& rec);
  StandinReply secure_token(const StandinRequest& rec);
  StandinReply identity(const StandinRequest& rec);
  StandinReply firestore(const StandinRequest& rec);
  StandinReply ensure_user_account(const StandinRequest& rec);
  // Checks of a function call; an error reply when one fails.
  std::optional<StandinReply> check_function_call(StandinRequest& rec);
  // The user id of a valid bearer token; locked.
  std::optional<std::string> bearer_user(const StandinRequest& rec) const;
  std::optional<std::string> token_user(const std::string& id_token) const;
  const StandinAccount* account_of(const std::string& user_id) const;
  std::string issue_locked(const std::string& user_id, std::int64_t expires_at);
  Json document_json(const std::string& path, const Document& doc) const;

  StandinOptions options_;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::map<std::string, std::deque<StandinReply>> scripts_;
  std::map<std::string, StandinReply> defaults_;
  std::map<std::string, std::function<StandinReply(const StandinRequest&)>> responders_;
  std::vector<StandinAccount> accounts_;
  std::map<std::string, IdToken> id_tokens_;
  std::map<std::string, Document> documents_;
  Json lifecycle_;
  std::string package_version_ = "0.0.0";
  std::string readme_ = "# Vilmep\n";
  std::vector<StandinRequest> requests_;
  std::function<void(const StandinRequest&)> on_request_;
  HttpTestServer server_;  // last: stopped before the state above goes
};

}  // namespace test_support
