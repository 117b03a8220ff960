// The local sign-in server: a listener on each loopback address, each serving a few connections
// at once with the sign-in's AuthHandler.
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "base/http/local_server.hpp"
#include "base/log/logging.hpp"
#include "base/process/peer_owner.hpp"

#include "vilmep/account/browser_signin.hpp"

namespace vilmep {

namespace {

logging::Logger& browser_signin_server_log() {
  return logging::get_logger();
}

SigninRequest to_signin_request(const http::ServerRequest& req) {
  SigninRequest out;
  out.target = req.target;
  // Repeated headers are all copied in their order, and a lookup by name later takes the first of
  // them.
  for (const auto& header : req.headers)
    out.headers.emplace_back(header.name, header.value);
  out.body = req.body;
  return out;
}

// Takes the answer by value so that its body, which may be the whole page, and its headers can be
// moved on.
http::ServerResponse to_response(SigninAnswer answer) {
  http::ServerResponse out{.status = answer.status,
                           .content_type = std::move(answer.content_type),
                           .body = std::move(answer.body)};
  for (auto& [name, value] : answer.headers)
    out.headers.push_back({std::move(name), std::move(value)});
  return out;
}

http::ServerResponse dispatch(AuthHandler& handler, const http::ServerRequest& req) {
  // Only this user's programs (the browser among them) are answered: another user's cannot read
  // the page or post a record, whatever address it found.
  if (process::peer_owner(req.socket) != ::geteuid()) {
    browser_signin_server_log().warning("Refused a sign-in connection from another user.");
    // Recorded as well as logged, so that the refusal can be reported through the handler's
    // refusals.
    handler.refuse_other_user();
    return {.status = 403,
            .content_type = "text/plain; charset=utf-8",
            .body = "This sign-in server answers only the user who started it."};
  }
  // The answer for any method other than GET and POST, since neither branch below then replaces
  // it.
  http::ServerResponse res{.status = 405};
  // HEAD is not served: the page's address is good for one request only.
  if (req.method == "GET") {
    res = to_response(handler.do_GET(to_signin_request(req)));
  } else if (req.method == "POST") {
    res = to_response(handler.do_POST(to_signin_request(req)));
  }
  // Gives a body to an error that has none, here the 405, which becomes "Error 405". The handler's
  // own errors set a content type and pass unchanged, as do its 303 and 204, whose statuses are
  // below 400.
  if (res.status >= 400 && res.content_type.empty()) {
    browser_signin_server_log().error("HTTP Server Error: code {}", res.status);
    res.content_type = "text/plain; charset=utf-8";
    res.body = "Error " + std::to_string(res.status);
  }
  return res;
}

void log_access(const std::string& method, const std::string& target, int status) {
  // The query is cut off because it holds the page key: "/?key=..." is logged as "/". A target
  // without "?" is logged whole, as find then gives npos.
  const std::string path = target.substr(0, target.find('?'));
  browser_signin_server_log().debug("HTTP Server: \"{} {}\" {}", method, path, status);
}

}  // namespace

struct LocalAuthServer::Listener {
  std::unique_ptr<http::LocalServer> server;
};

LocalAuthServer::LocalAuthServer() = default;

LocalAuthServer::~LocalAuthServer() {
  shutdown();
}

bool LocalAuthServer::serves_ipv6() const {
  return listeners_.size() > 1;
}

std::shared_ptr<LocalAuthServer> LocalAuthServer::start(const HandlerFactory& make_handler) {
  std::shared_ptr<LocalAuthServer> self(new LocalAuthServer());
  const http::LocalServerLimits limits{.max_body_bytes = kMaxCallbackBodyBytes};
  try {
    // Port 0 lets the system choose a free port. Failure here is fatal, because the other listener
    // depends on the number chosen.
    self->listeners_.push_back(
        std::make_unique<Listener>(Listener{http::LocalServer::bind("127.0.0.1", 0, limits)}));
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("cannot bind 127.0.0.1 to a free port: ") + e.what());
  }
  const int port = self->listeners_.front()->server->port();
  self->port_ = port;
  try {
    self->listeners_.push_back(
        std::make_unique<Listener>(Listener{http::LocalServer::bind("::1", port, limits)}));
  } catch (const std::system_error&) {
    browser_signin_server_log().debug(
        "Local auth server serves 127.0.0.1 only (::1 port {} unavailable).", port);
  }

  // The handler can be made only now, as its addresses and its Host and Origin checks contain the
  // port. The listeners start afterwards, so no request can arrive before there is a handler.
  const std::shared_ptr<AuthHandler> handler = make_handler(port);
  self->handler_ = handler;
  for (const auto& listener : self->listeners_) {
    // The lambda holds its own shared_ptr, so the handler lives as long as a listener may still
    // call it.
    listener->server->start(
        [handler](const http::ServerRequest& req) { return dispatch(*handler, req); }, log_access);
  }
  return self;
}

// The lock makes simultaneous calls take turns. After an explicit shutdown the destructor comes
// through here again, so stop is called a second time on each listener. The sign-in's future is
// not settled here.
void LocalAuthServer::shutdown() {
  std::lock_guard lock(shutdown_mu_);
  for (const auto& listener : listeners_)
    listener->server->stop();
}

}  // namespace vilmep
