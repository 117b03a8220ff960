// Failures of the HTTP client and their kinds: time-outs, refused and broken connections,
// malformed replies; cancellation ends a transfer at once; shutdown never hangs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/aio/aio.hpp"
#include "base/http/client.hpp"
#include "base/http/error.hpp"

#include "tests/support/co_assert.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/raw_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test_support::answer_with;
using test_support::listen_socket;
using test_support::RawServer;

// Reads whatever comes and never answers; records when the client closed the connection.
struct SilentPeer {
  // Guards closed_at, which the server's thread writes and the test reads. The connection count is
  // atomic and needs no lock.
  std::mutex mu;
  std::optional<Clock::time_point> closed_at;
  std::atomic<int> connections{0};

  // The returned function keeps a pointer to this peer, so the tests declare the peer before the
  // server and it is destroyed after it.
  RawServer::Serve serve() {
    return [this](int fd, const std::atomic<bool>& stopping) {
      ++connections;
      char buf[4096];
      while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        // Waiting 10 ms at a time lets the loop notice the stop flag even when the client sends
        // nothing and stays connected.
        if (poll(&p, 1, 10) <= 0) continue;
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // the client being gone. Received data is thrown away.
        if (recv(fd, buf, sizeof buf, 0) <= 0) {
          std::lock_guard lock(mu);
          closed_at = Clock::now();
          return;
        }
      }
    };
  }
  std::optional<Clock::time_point> closed() {
    std::lock_guard lock(mu);
    return closed_at;
  }
};

// Whether the non-blocking connect of `fd` has completed its handshake.
bool handshake_done(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // A failed connect makes the socket ready as well, so readiness counts only without an error or
  // hang-up. The zero timeout makes this a check that does not wait.
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) == 0;
}

struct Outcome {
  // Empty when the request ended without an http::Error; any other exception passes through
  // try_get to the test.
  std::optional<http::ErrorKind> kind;
  std::string message;
  Clock::duration took{};
};

Outcome try_get(std::string url, http::ClientOptions options) {
  Outcome out;
  auto start = Clock::now();
  try {
    // The URL and options are passed as parameters so that the coroutine's frame holds them, not
    // the lambda object.
    aio::run([](std::string u, http::ClientOptions o) -> aio::Awaitable<void> {
      http::Client client(o);
      http::Request req{.url = u};
      (void)co_await client.send(std::move(req));
    }(std::move(url), std::move(options)));
  } catch (const http::Error& e) {
    out.kind = e.kind();
    out.message = e.what();
  }
  // Measured after aio::run has returned, so the time includes winding down the client and its
  // loop, not just the request.
  out.took = Clock::now() - start;
  return out;
}

TEST(HttpClientFailure, AServerThatNeverAnswersTimesOutAfterTheReadTimeout) {
  SilentPeer peer;
  RawServer server(peer.serve());
  Outcome o = try_get(server.url("/quiet?key=SECRET"), {.read_timeout = 300ms});
  EXPECT_EQ(o.kind, http::ErrorKind::kTimeout);
  // Slightly under the 300 ms time-out, to allow for timer granularity, yet enough to show that
  // the client did wait.
  EXPECT_GE(o.took, 250ms);
  EXPECT_LT(o.took, 3s);
  EXPECT_NE(o.message.find("no data for 0.3 s"), std::string::npos) << o.message;
  // The query may hold a key, so the error message must not repeat it.
  EXPECT_EQ(o.message.find("SECRET"), std::string::npos) << o.message;
}

TEST(HttpClientFailure, APublicOnlyClientNeverConnectsToThisMachine) {
  SilentPeer peer;
  RawServer server(peer.serve());
  Outcome o = try_get(server.url("/?key=SECRET"), {.public_addresses_only = true});
  EXPECT_EQ(o.kind, http::ErrorKind::kRefusedAddress) << o.message;
  EXPECT_NE(o.message.find("refused to connect to 127.0.0.1"), std::string::npos) << o.message;
  EXPECT_EQ(o.message.find("SECRET"), std::string::npos) << o.message;
  // The refusal has to come before connecting; an error raised after the connection was made would
  // leave a count of 1.
  EXPECT_EQ(peer.connections, 0);
}

TEST(HttpClientFailure, AReplyThatKeepsComingNeverTimesOut) {
  test_support::HttpTestServer srv;
  srv.server().Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      // Eight bytes 100 ms apart take twice the 400 ms time-out, while each gap is a quarter of
      // it. This passes only if the time-out restarts when data arrives.
      for (int i = 0; i < 8; ++i) {
        sink.write("x", 1);
        std::this_thread::sleep_for(100ms);
      }
      sink.done();
      return true;
    });
  });
  srv.start();
  // 800 ms in all, never silent for 400 ms.
  Outcome o = try_get(srv.url("/trickle"), {.read_timeout = 400ms});
  EXPECT_EQ(o.kind, std::nullopt) << o.message;
}

TEST(HttpClientFailure, ConnectingTooLongIsATimeout) {
  // A listener whose queue is full: the kernel drops further connection attempts.
  int port = 0;
  int fd = listen_socket(0, &port);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, because connect would otherwise hang on the very attempts that the full queue
    // drops. The result of connect is ignored and handshake_done looks at the outcome later.
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
  }
  // The queue is full once one of them is in it.
  EXPECT_TRUE(test_support::eventually(
      [&fillers] { return std::any_of(fillers.begin(), fillers.end(), handshake_done); }));
  // The two limits are far apart, so ending within 3 s shows that the connect limit applied and
  // not the 10 s read limit.
  Outcome o = try_get("http://127.0.0.1:" + std::to_string(port) + "/",
                      {.connect_timeout = 300ms, .read_timeout = 10s});
  // Closed only after the request, since the fillers are what keeps the queue full.
  for (int c : fillers)
    close(c);
  close(fd);
  EXPECT_EQ(o.kind, http::ErrorKind::kTimeout) << o.message;
  EXPECT_NE(o.message.find("no connection within 0.3 s"), std::string::npos) << o.message;
  EXPECT_LT(o.took, 3s);
}

TEST(HttpClientFailure, ARefusedConnectionIsAConnectError) {
  int port = 0;
  // Opening a listener and closing it yields a port number that was free a moment ago, so the
  // connection is refused at once.
  close(listen_socket(1, &port));  // nothing listens there any more
  Outcome o = try_get("http://127.0.0.1:" + std::to_string(port) + "/", {});
  EXPECT_EQ(o.kind, http::ErrorKind::kConnect) << o.message;
}

TEST(HttpClientFailure, BrokenAndMalformedRepliesKeepTheirKinds) {
  struct Case {
    const char* why;
    std::string reply;
    http::ErrorKind kind;
  };
  // The first reply promises 100 bytes and delivers 10. A connection that ends early is a connect
  // error, even after a good status line, while bytes that do not parse as HTTP are a protocol
  // error.
  const std::vector<Case> cases = {
      {"closed mid-body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
       http::ErrorKind::kConnect},
      {"closed before any reply", "", http::ErrorKind::kConnect},
      {"not HTTP at all", "garbage\r\n\r\n", http::ErrorKind::kProtocol},
      {"bad status line", "HTTP/1.1 abc\r\n\r\n", http::ErrorKind::kProtocol},
  };
  for (const Case& c : cases) {
    RawServer server(answer_with(c.reply));
    Outcome o = try_get(server.url(), {});
    EXPECT_EQ(o.kind, c.kind) << c.why << ": " << o.message;
  }
}

// The HTTP library refuses one header line over 100 KB and a head over 300 KB in all; either
// way the message says what happened rather than the library's "Out of memory".
TEST(HttpClientFailure, ReplyHeadersOverTheLibraryLimitSayTheyWereTooLarge) {
  // Each case crosses one limit only: 40 lines of 10 KB make about 400 KB with no line near 100
  // KB, and the single line of 200 KB stays under the 300 KB total.
  std::string many;
  for (int i = 0; i < 40; ++i)
    many += "X-Filler-" + std::to_string(i) + ": " + std::string(10 * 1024, 'b') + "\r\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one long line", "X-Long: " + std::string(200 * 1024, 'a') + "\r\n"},
      {"many lines", many},
  };
  for (const auto& [why, headers] : cases) {
    RawServer server(answer_with("HTTP/1.1 200 OK\r\n" + headers + "Content-Length: 2\r\n\r\nok"));
    Outcome o = try_get(server.url("/?key=SECRET"), {});
    EXPECT_EQ(o.kind, http::ErrorKind::kTooLarge) << why << ": " << o.message;
    // The whole message is compared, which also shows that the URL is given without its query.
    EXPECT_EQ(o.message, "GET " + server.url("/") + ": the server's reply headers were too large")
        << why;
  }
}

TEST(HttpClientFailure, CancellingEndsTheTransferAtOnce) {
  SilentPeer peer;
  RawServer server(peer.serve());
  Clock::time_point cancelled_at;
  Clock::duration unwind{};
  aio::run([](std::string url, SilentPeer& peer, Clock::time_point& cancelled_at,
              Clock::duration& unwind) -> aio::Awaitable<void> {
    // With a 60 s read time-out, an end within milliseconds can only come from the cancel.
    http::Client client({.read_timeout = 60s});
    http::Request req{.url = url};
    aio::Task<http::Response> task = aio::spawn(client.send(std::move(req)), "quiet request");
    // Cancelling before the peer has the connection would test a request that never started.
    // CO_ASSERT_TRUE stands in for ASSERT_TRUE, whose plain return is not allowed in a coroutine.
    CO_ASSERT_TRUE(co_await test_support::co_eventually([&peer] { return peer.connections > 0; }));
    cancelled_at = Clock::now();
    task.cancel();
    std::vector<aio::AnyTask> tasks{task};
    // The limit turns a cancel that never finishes into a failed check on the time instead of a
    // hanging test.
    co_await aio::wait_all(tasks, 5s);
    unwind = Clock::now() - cancelled_at;
    EXPECT_TRUE(task.cancelled());
  }(server.url(), peer, cancelled_at, unwind));
  EXPECT_LT(unwind, 100ms);
  // The connection itself is gone soon after: the transfer did not linger.
  ASSERT_TRUE(test_support::eventually([&peer] { return peer.closed().has_value(); }));
  EXPECT_LT(*peer.closed() - cancelled_at, 300ms);
  // A second connection would mean that the cancelled request had been tried again.
  EXPECT_EQ(peer.connections, 1);
}

TEST(HttpClientFailure, ATimeoutFromWaitForAlsoEndsTheTransfer) {
  SilentPeer peer;
  RawServer server(peer.serve());
  bool timed_out = false;
  aio::run([](std::string url, bool& timed_out) -> aio::Awaitable<void> {
    http::Client client({.read_timeout = 60s});
    try {
      http::Request req{.url = url};
      (void)co_await aio::wait_for(client.send(std::move(req)), 150ms);
    } catch (const aio::TimeoutError&) {
      timed_out = true;
    }
  }(server.url(), timed_out));
  EXPECT_TRUE(timed_out);
  // Catching TimeoutError shows only that the waiter was released; the closed connection shows
  // that the transfer beneath it ended too.
  EXPECT_TRUE(test_support::eventually([&peer] { return peer.closed().has_value(); }));
}

TEST(HttpClientFailure, EndingTheLoopWithATransferInFlightDoesNotHang) {
  SilentPeer peer;
  RawServer server(peer.serve());
  auto start = Clock::now();
  aio::run([](std::string url, SilentPeer& peer) -> aio::Awaitable<void> {
    auto client = std::make_shared<http::Client>(http::ClientOptions{.read_timeout = 60s});
    // The lambda captures nothing and the client comes in as a shared_ptr parameter, so the
    // spawned coroutine keeps alive what it uses after the coroutine that started it has returned.
    auto body = [](std::shared_ptr<http::Client> c, std::string u) -> aio::Awaitable<void> {
      http::Request req{.url = u};
      (void)co_await c->send(std::move(req));
    };
    aio::spawn(body(client, url), "left running");
    // The transfer is in flight once the peer has its connection.
    EXPECT_TRUE(co_await test_support::co_eventually([&peer] { return peer.connections > 0; }));
  }(server.url(), peer));
  // Far below the 60 s read time-out, so the loop cannot have waited for the request to run out.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(test_support::eventually([&peer] { return peer.closed().has_value(); }));
}

}  // namespace
