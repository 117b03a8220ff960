// The local sign-in server: cpp-httplib listeners on the loopback addresses, each answering one
// request at a time with the sign-in's AuthHandler.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <httplib.h>

#include "base/log/logging.hpp"

#include "vilmep/browser_signin.hpp"

namespace vilmep {

namespace {

logging::Logger& root_log() {
  return logging::get_logger();
}

// One deadline shared by all listeners of a start, counted from the moment their threads have been
// launched.
constexpr auto kStartPatience = std::chrono::seconds(30);

// Copies everything the handler needs. The raw target is preferred because it still holds the
// query string; the path stands in when it is empty. Headers that occur more than once are all
// kept, in the order the library iterates them.
SigninRequest to_signin_request(const httplib::Request& req) {
  SigninRequest out;
  out.target = req.target.empty() ? req.path : req.target;
  for (const auto& [name, value] : req.headers)
    out.headers.emplace_back(name, value);
  out.body = req.body;
  return out;
}

// Without a content type the body is not sent. If the status is then an error, the server's error
// handler fills in a short text instead.
void send(const SigninAnswer& answer, httplib::Response& res) {
  res.status = answer.status;
  if (!answer.content_type.empty()) res.set_content(answer.body, answer.content_type.c_str());
}

}  // namespace

// One bound address with its server and the thread that runs it. The thread works through a plain
// pointer to this object, so it must be joined before the object goes away.
struct LocalAuthServer::Listener {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> finished{false};  // listen_after_bind has returned

  // Whether the listener runs (stop() works) or has already ended.
  bool settled() const { return server.is_running() || finished; }
};

LocalAuthServer::LocalAuthServer() = default;

// Joins the threads first: destroying a std::thread that is still joinable would terminate the
// process.
LocalAuthServer::~LocalAuthServer() {
  shutdown();
}

// The IPv4 listener is added first and is mandatory, so a second entry can only be the one for
// ::1.
bool LocalAuthServer::serves_ipv6() const {
  return listeners_.size() > 1;
}

// The order matters: bind to learn the port, build the handler from that port, register the
// routes, start the threads, then wait until they run. No request is answered before its routes
// exist.
std::shared_ptr<LocalAuthServer> LocalAuthServer::start(const HandlerFactory& make_handler) {
  std::shared_ptr<LocalAuthServer> self(new LocalAuthServer());
  auto make_listener = [] {
    auto listener = std::make_unique<Listener>();
    httplib::Server& server = listener->server;
    // A single worker makes this listener take its requests one by one. The server takes ownership
    // of the queue.
    server.new_task_queue = [] { return new httplib::ThreadPool(1); };
    // Each connection closes after one request, so an idle browser connection cannot keep the only
    // worker busy.
    server.set_keep_alive_max_count(1);
    server.set_payload_max_length(kMaxCallbackBodyBytes);
    server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      root_log().debug("HTTP Server: \"{} {}\" {}", req.method, req.path, res.status);
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // An error answer that already has a body, such as a page from the sign-in handler, is left
      // as it is.
      if (!res.body.empty()) return;
      root_log().error("HTTP Server Error: code {}", res.status);
      res.set_content("Error " + std::to_string(res.status), "text/plain; charset=utf-8");
    });
    return listener;
  };

  auto v4 = make_listener();
  const int port = v4->server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind 127.0.0.1 to a free port");
  self->port_ = port;
  self->listeners_.push_back(std::move(v4));
  auto v6 = make_listener();
  // The same port is required on both addresses, as a browser may resolve localhost to either one.
  // Failure here is tolerated because IPv4 is enough.
  if (v6->server.bind_to_port("::1", port)) {
    self->listeners_.push_back(std::move(v6));
  } else {
    root_log().debug("Local auth server serves 127.0.0.1 only (::1 port {} unavailable).", port);
  }

  // Both listeners share this one handler. Each has its own worker, so with IPv6 served two calls
  // can run at the same time.
  const std::shared_ptr<AuthHandler> handler = make_handler(port);
  self->handler_ = handler;
  for (const auto& listener : self->listeners_) {
    httplib::Server& server = listener->server;
    server.Get(".*", [handler](const httplib::Request& req, httplib::Response& res) {
      send(handler->do_GET(to_signin_request(req)), res);
    });
    server.Post(".*", [handler](const httplib::Request& req, httplib::Response& res) {
      send(handler->do_POST(to_signin_request(req)), res);
    });
    // The pointer stays valid when the list changes, since the list holds owning pointers and the
    // listener itself does not move.
    Listener* raw = listener.get();
    listener->thread = std::thread([raw] {
      raw->server.listen_after_bind();
      raw->finished = true;
    });
  }
  // stop() takes effect only once a listener runs.
  const auto give_up = std::chrono::steady_clock::now() + kStartPatience;
  for (const auto& listener : self->listeners_) {
    while (!listener->settled()) {
      if (std::chrono::steady_clock::now() > give_up) {
        throw std::runtime_error("the local auth server did not start in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return self;
}

// May be called repeatedly: the mutex puts callers in line, and a thread already joined, or never
// started because start() failed early, is skipped. A call from inside a request would wait for
// itself, as the join needs that request to end.
void LocalAuthServer::shutdown() {
  std::lock_guard lock(shutdown_mu_);
  for (const auto& listener : listeners_) {
    if (!listener->thread.joinable()) continue;
    // stop() before the listener runs would be lost: wait until it runs or has ended.
    while (!listener->settled())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    listener->server.stop();
    listener->thread.join();
  }
}

}  // namespace vilmep
