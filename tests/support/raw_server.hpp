// A TCP server on 127.0.0.1 for tests that must write bytes no HTTP library would: each
// connection goes to `serve` on a thread of its own, with a flag that turns true when the server
// stops. The destructor stops accepting, shuts the reading side of every open connection (a
// read waiting on a peer that says nothing ends) and joins every thread.
//
//   test_support::RawServer srv(test_support::answer_with(
//       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"));
//   std::string url = srv.url("/x");   // "http://127.0.0.1:<port>/x"
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files/unique_fd.hpp"

namespace test_support {

// A listening socket on 127.0.0.1 with an ephemeral port, written to `port`.
int listen_socket(int backlog, int* port);

// A socket connected to 127.0.0.1 at `port` that has sent `bytes`, and says nothing more unless
// its owner makes it. Throws std::system_error when the connection fails, std::runtime_error
// when the bytes cannot be sent whole.
files::UniqueFd connect_and_send(int port, std::string_view bytes);

// Writes all of `data` to `fd`, as far as the peer takes it.
void send_all(int fd, std::string_view data);

// Reads from `fd` until what came holds the blank line that ends a request head, or the peer
// closes, or the server stops; answers what came. No clock: a slow peer is waited for.
std::string read_head(int fd);

class RawServer {
 public:
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit RawServer(Serve serve);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void accept_loop();

  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex open_mu_;
  std::vector<int> open_;  // the connections being served
};

// A connection's handling that reads the request head, writes `reply` and closes.
RawServer::Serve answer_with(std::string reply);

}  // namespace test_support
