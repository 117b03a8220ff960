// Internals of the HTTP client: the transfer thread that drives libcurl's multi interface, and
// the state of one exchange that it shares with the loop. Do not include from outside
// src/base/http.
//
// Threads: the Engine owns one thread. It sleeps in curl_multi_poll and is woken with
// curl_multi_wakeup whenever the loop hands it a command (start, cancel, resume), so that a
// cancel removes the easy handle, and closes its connection, at once. Every curl call on a handle
// that is in the multi happens on that thread. The thread writes what arrives into the
// Exchange under its mutex and posts one wake-up at a time to the loop, which sets the
// Exchange's event; only the loop thread touches the event. The Engine's destructor stops and
// joins the thread; transfers still running then are dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/aio/aio.hpp"
#include "base/http/error.hpp"
#include "base/http/message.hpp"

namespace http::internal {

struct Failure {
  ErrorKind kind;
  std::string message;
};

// One request and its reply as they travel between the transfer thread and the loop.
struct Exchange {
  explicit Exchange(aio::Loop& l) : loop(l) {}

  aio::Loop& loop;

  // Written by the transfer thread, read by the loop, under `mu`.
  std::mutex mu;
  int status = 0;
  Headers headers;
  bool head_done = false;  // status and headers of the final reply are complete
  std::string pending;     // body bytes not taken yet
  bool paused = false;     // the transfer waits until the loop has taken `pending`
  bool finished = false;
  std::optional<Failure> failure;
  bool wake_posted = false;

  // Loop thread only: set by the posted wake-up.
  aio::Event changed;
};

// What one transfer needs; prepared on the loop.
struct TransferSetup {
  Method method = Method::kGet;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds read_timeout{0};
  std::size_t max_body_bytes = 0;
  std::optional<std::string> ca_file;
  std::string user_agent;
  bool bypass_proxy = false;  // loopback addresses never go through a proxy
  // The proxy to use, decided by the client; none: curl's own choice (or none with bypass_proxy).
  std::optional<std::string> proxy;
  // Refuse each connection to an address a public-only client must avoid. Off through a proxy,
  // the connection the user's own choice: the client judges the target itself then.
  bool public_addresses_only = false;
  // A "connect to" entry of curl ("HOST:PORT:ADDRESS:PORT") that sends the transfer to an address
  // judged beforehand: through a proxy that is given addresses rather than names.
  std::optional<std::string> connect_to;
};

class Engine {
 public:
  explicit Engine(aio::Loop& loop);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts a transfer. Throws http::Error (kInvalidRequest) when curl refuses the set-up.
  std::shared_ptr<Exchange> start(const TransferSetup& setup);
  // Ends a transfer at once; nothing more is written to its exchange. Any thread.
  void cancel(const std::shared_ptr<Exchange>& exchange);
  // Lets a paused transfer go on once the loop has taken its pending bytes.
  void resume(const std::shared_ptr<Exchange>& exchange);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http::internal
