// Browser sign-in: a short-lived HTTP server on the loopback interface serves the sign-in page,
// which signs the user in with Firebase Authentication in the browser and posts the account's
// tokens back to "/callback"; the waiting coroutine receives them through a one-shot future.
//
//   json::Json result = co_await authenticate_via_browser({.on_port_ready = show_link});
//   // {"credentials": {"user_id", "email", "id_token", "refresh_token"} or null,
//   //  "port": the server's port, or null when no server ran,
//   //  "refused": [sentences], only when something another program sent was refused}
//
// The server binds 127.0.0.1 on a port the system picks (and ::1 on the same port when the
// host has IPv6), and answers only connections whose client socket belongs to this user, as the
// kernel's socket table says (process/peer_owner.hpp): another user's program is refused before
// anything is read of its request. The browser is opened at "http://localhost:<port>/signin",
// an address with no secret in it (a command line is readable by every user), which answers
// once with a redirect to the page's own address, "http://localhost:<port>/?key=<key>": that
// one carries a one-time key of its own (256 bits). The page, with the sign-in's random state
// (256 bits) that it carries in its POST, is served once, to the client that asks with the key,
// and never at "/" alone, so a program that only finds the port learns no state. A request is
// answered only when its
// Host names this server (localhost, 127.0.0.1 or [::1] with the port); a POST must come from
// the page itself (Origin "http://" and one of those names with the port), be application/json,
// declare its length, stay within 64 KiB and carry the state, or it is refused and the sign-in
// goes on waiting. A record without the state and a second request for the page at its address
// are what another program on this machine sends: the outcome says them. Connections that say
// nothing hold up no other. Only the member names of a record are logged.
//
// Threads: authenticate_via_browser runs on the loop thread. The server answers one request at
// a time on threads of its own and completes the future through the loop. The server is shut
// down in the background after the result is known; whatever is still running is stopped and
// joined when the loop's worker threads are, never detached.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/aio/future.hpp"
#include "base/json/json.hpp"

#include "vilmep/env.hpp"
#include "vilmep/seconds.hpp"

namespace vilmep {

// The whole sign-in page. "{firebase_settings_placeholder}" becomes the web-app settings' JSON,
// "{signin_state_placeholder}" the state as a JSON string and "{firebase_sdk_placeholder}" the
// host of the Firebase scripts (firebase_web_sdk_url()).
extern const std::string_view HTML_TEMPLATE;

inline constexpr std::size_t kMaxCallbackBodyBytes = 64 * 1024;

// One request as the server hands it over: the target as sent (query included), the headers
// (names in any case) and the body.
struct SigninRequest {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
};

// The answer to send: status, content type (empty for none), body and any more header lines.
struct SigninAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool operator==(const SigninAnswer&) const = default;
};

// What the sign-in refused that only another program on this machine sends: a record without
// the state, the page asked for again at its one-time address, and a connection from a program
// of another user.
enum class SigninRefusal { kForgedRecord, kPageAskedAgain, kOtherUser };

// The sentence that tells the user of `refusal`.
std::string signin_refusal_message(SigninRefusal refusal);

// The request handler of one sign-in: serves the page and takes the posted record. Its
// operations run on the server's threads (one request at a time) and never throw.
class AuthHandler {
 public:
  AuthHandler(aio::Future<json::Json> future, int port, std::string state);

  // The page's own address: "http://localhost:<port>/?key=<this sign-in's page key>".
  std::string page_address() const;
  // The address to open, with no secret in it: "http://localhost:<port>/signin", which
  // redirects once to page_address().
  std::string opening_address() const;
  // Notes a connection refused because its client belongs to another user.
  void refuse_other_user();
  // What was refused so far, each kind once, in the order of first refusal. Any thread.
  std::vector<SigninRefusal> refusals() const;

  SigninAnswer do_GET(const SigninRequest& request);
  SigninAnswer do_POST(const SigninRequest& request);

  // The waiter has its outcome: records that arrive later are answered but not delivered.
  void close();

  // The page as served: the template with the settings, the state and the script host.
  std::string render_page() const;

 private:
  // Refuses a request whose Host does not name this server.
  std::optional<SigninAnswer> check_host(const SigninRequest& request) const;
  // Refuses a post whose Origin is not this server's page.
  std::optional<SigninAnswer> check_origin(const SigninRequest& request) const;
  SigninAnswer take_record(const SigninRequest& request);
  // The page for the client that asks with the key, once; a refusal for any other.
  SigninAnswer serve_page(const SigninRequest& request);
  // The redirect to the page's address, once; a refusal after.
  SigninAnswer open_page();
  void deliver(json::Json record);
  void fail(std::exception_ptr error);
  void refuse(SigninRefusal refusal);

  aio::Future<json::Json> future_;
  int port_;
  std::string state_;
  std::string page_key_;
  bool page_served_ = false;  // under mu_
  bool opened_ = false;       // under mu_: the redirect to the page was given
  mutable std::mutex mu_;     // one request at a time, also across the IPv4 and IPv6 listeners
  mutable std::mutex refused_mu_;
  std::vector<SigninRefusal> refused_;
  std::atomic<bool> done_{false};
};

// The handler of one sign-in, for a server listening on `port`.
std::shared_ptr<AuthHandler> create_auth_handler(aio::Future<json::Json> future, int port,
                                                 std::string state);

// The member names of a record as a Python list ("['user_id', 'email']"), for log lines that
// must not show the values.
std::string signin_member_names(const json::Json& record);

// A new random state: 64 lower-case hexadecimal digits.
std::string new_signin_state();

// The local sign-in server: listeners on 127.0.0.1 and, when possible, ::1 with the same port,
// each serving several connections at once (one request per connection) so that a client that
// says nothing cannot keep the page from loading.
class LocalAuthServer {
 public:
  using HandlerFactory = std::function<std::shared_ptr<AuthHandler>(int port)>;

  // Binds, builds the handler for the bound port and starts serving. Throws std::runtime_error
  // when 127.0.0.1 cannot be bound or the server does not start.
  static std::shared_ptr<LocalAuthServer> start(const HandlerFactory& make_handler);

  ~LocalAuthServer();
  LocalAuthServer(const LocalAuthServer&) = delete;
  LocalAuthServer& operator=(const LocalAuthServer&) = delete;

  int server_port() const { return port_; }
  const std::shared_ptr<AuthHandler>& handler() const { return handler_; }
  // Whether ::1 is served too.
  bool serves_ipv6() const;
  // Stops serving, waits for the request in progress and joins the threads. Idempotent; any
  // thread but the server's own.
  void shutdown();

 private:
  struct Listener;
  LocalAuthServer();
  int port_ = 0;
  std::shared_ptr<AuthHandler> handler_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::mutex shutdown_mu_;
};

struct BrowserSigninOptions {
  // Accepted for callers that pass one and ignored: the system always picks a free port.
  std::optional<int> port;
  Seconds timeout = std::chrono::seconds(LOGIN_TIMEOUT_SECONDS);
  // Called on the loop thread with the bound port and the page's address once the server
  // answers, before the browser opens; an error it throws is logged and ignored.
  std::function<void(int port, const std::string& url)> on_port_ready;
};

// The whole browser sign-in (see the top of this file). Answers {"credentials", "port"} in
// every handled outcome: credentials null after a refused settings check, a failed start, a
// time-out or a record lacking user_id, email or id_token. Cancellation passes through (also
// during the wait), after the server's shutdown has been started.
aio::Awaitable<json::Json> authenticate_via_browser(BrowserSigninOptions options = {});

// Starts the server for one sign-in. Answers null (after logging the cause and failing
// `future` with it) when the server cannot start.
std::shared_ptr<LocalAuthServer> start_local_server_thread(int port, aio::Future<json::Json> future,
                                                           std::string state);

// Hands the shutdown of `httpd` to a worker thread and returns without waiting for it.
aio::Awaitable<void> stop_local_server_background(std::shared_ptr<LocalAuthServer> httpd);

}  // namespace vilmep
