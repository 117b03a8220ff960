// A small HTTP/1.1 server for pages a browser on this machine talks to (the sign-in page).
//
// One listening socket on a literal address. One thread accepts every connection at once and
// holds it until its whole request (head and body) has arrived, so that clients that say nothing
// or stop half-way (however many) hold up no one. Connections whose head is not in yet are
// bounded by `max_waiting`: beyond it the oldest of the source address that holds the most of
// them is dropped (one that has said nothing yet before one that has begun its head), so that a
// flood from one source displaces its own. Those whose head is in and whose body is still coming
// are held apart, as many again and by the same rule (beyond that the oldest of the source that
// holds the most of them goes, one that has sent none of its body for a second first, else the
// newest that has sent none), so that no flood of silent connections displaces a client that has
// said what it wants, and no flood of heads without bodies displaces a client that sends its body
// in pieces or a second after its head. Each is dropped at its
// deadline. A few serving threads take the connections whose
// request is in (or that sent enough to be refused: a head or body over its bound, a framing the
// server does not take), each one at a time: hand the request to the handler and answer with
// "Connection: close". The gathering thread then holds the answered connection until the client
// closes it (briefly), so that no serving thread waits for that either; requests that are in
// never count against `max_waiting`. It understands what a browser's GET, HEAD and
// form or fetch POST send: a body with a Content-Length or chunked.
//
//   auto server = http::LocalServer::bind("127.0.0.1", 0, {});
//   server->start([](const http::ServerRequest& r) { return http::ServerResponse{...}; });
//   ... server->port() ...
//   server->stop();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files/unique_fd.hpp"
#include "base/http/message.hpp"

namespace http {

namespace internal {
class RequestArrival;
}  // namespace internal

struct ServerRequest {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target, e.g. "/callback?x=1"
  Headers headers;
  std::string body;
  // The connected socket, for asking who the client is; open during the handler's call only.
  int socket = -1;
};

struct ServerResponse {
  int status = 200;
  std::string content_type;  // empty: no Content-Type and no body
  std::string body;
  // More header lines of the answer (a cookie), sent as they are.
  Headers headers;
};

struct LocalServerLimits {
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
  // The longest a connection may take to deliver its request, or to take the answer.
  std::chrono::milliseconds io_timeout{5000};
  // How many connections are served at once (the serving threads; at least one).
  std::size_t max_connections = 16;
  // How many connections are held at once until their request's head is in (at least one); a
  // new one beyond it drops the oldest of the source that holds the most. As many whose head is
  // in are held until their body is (bounded the same way), and as many answered ones until
  // their client closes them.
  std::size_t max_waiting = 256;
};

class LocalServer {
 public:
  // Called on a serving thread, one request at a time (calls never overlap). An exception
  // becomes a 500 answer.
  using Handler = std::function<ServerResponse(const ServerRequest&)>;
  // Called after each answer with the request line's method and target and the answer's status;
  // calls never overlap, with each other or with the handler's.
  using AccessLog =
      std::function<void(const std::string& method, const std::string& target, int status)>;

  // Binds `host`, an IPv4 or IPv6 literal, at `port` (0: a free one chosen by the system) and
  // listens. Throws std::system_error when that fails.
  static std::unique_ptr<LocalServer> bind(const std::string& host, int port,
                                           LocalServerLimits limits);

  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const { return port_; }
  // Serves on threads of its own until stop(). Once only.
  void start(Handler handler, AccessLog log = nullptr);
  // Ends serving, abandons the connections in progress once their handler calls return, joins the
  // threads and closes the listening socket. Idempotent; any thread but the server's own.
  void stop();

 private:
  LocalServer(files::UniqueFd listener, files::UniqueFd wake_read, files::UniqueFd wake_write,
              files::UniqueFd answered_read, files::UniqueFd answered_write, int port,
              LocalServerLimits limits);
  // A connection, what it has sent so far and how far that request has come.
  struct Waiting {
    files::UniqueFd fd;
    std::string buffer;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<internal::RequestArrival> arrival;
    std::string source;                                            // the client's address, as bytes
    bool continued = false;                                        // "100 Continue" has been sent
    std::optional<std::chrono::steady_clock::time_point> head_at;  // when its head was in
  };

  // An answered connection, held until its client closes it or its time is up.
  struct Answered {
    files::UniqueFd fd;
    std::chrono::steady_clock::time_point deadline;
    std::size_t drained = 0;  // the bytes of the request's unread rest taken since
  };

  void gather();
  // Accepts what the listener holds into `waiting`. False when the server is stopping.
  bool accept_all(std::deque<Waiting>& waiting, std::deque<Answered>& answered);
  // Takes the connections the serving threads have answered into `answered`.
  void take_answered(std::deque<Answered>& answered);
  void work();
  // True when the answer went out whole and the connection is left to close.
  bool serve(int fd, std::string buffer, std::chrono::steady_clock::time_point deadline,
             bool continued);
  // Takes what `w` sent: a whole request (or enough to refuse it) goes to the serving threads,
  // a client that waits for leave to send its body gets it. False when `w` waits no more (handed
  // over, ended or failed).
  bool arrive(Waiting& w);
  // Keeps the waiting connections within their bounds (see LocalServerLimits::max_waiting).
  void bound_waiting(std::deque<Waiting>& waiting) const;
  // Hands a connection whose head is in to the serving threads.
  void hand_over(Waiting connection);
  // Hands an answered connection back to the gathering thread.
  void hand_back(files::UniqueFd fd);

  files::UniqueFd listener_;
  files::UniqueFd wake_read_;
  files::UniqueFd wake_write_;
  files::UniqueFd answered_read_;  // a byte: a connection was handed back
  files::UniqueFd answered_write_;
  int port_ = 0;
  LocalServerLimits limits_;
  Handler handler_;
  AccessLog log_;
  std::mutex handler_mu_;  // one handler or log call at a time
  std::vector<std::thread> threads_;
  bool started_ = false;
  std::mutex stop_mu_;   // guards threads_ and started_
  std::mutex ready_mu_;  // guards ready_ and stopping_
  std::condition_variable ready_cv_;
  std::deque<Waiting> ready_;
  bool stopping_ = false;
  std::mutex answered_mu_;
  std::vector<Answered> answered_;  // handed back, not taken by the gathering thread yet
};

// The parts of a request head (the text before the blank line, without it), or nullopt when it is
// not a well-formed HTTP/1.0 or HTTP/1.1 request head.
struct RequestHead {
  std::string method;
  std::string target;
  Headers headers;
};
std::optional<RequestHead> parse_request_head(std::string_view head);

}  // namespace http
