// The small local HTTP server: request heads, bodies and their bounds, the answers' form, a client
// that stalls, and stopping.
#include "base/http/local_server.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/raw_http.hpp"
#include "tests/support/raw_server.hpp"

namespace {

using test_support::raw_http;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(RequestHead, ParsesWellFormedHeadsAndRefusesTheRest) {
  const auto head = http::parse_request_head(
      "POST /callback?state=x HTTP/1.1\r\nHost: localhost:1\r\nX-Empty:\r\nContent-Type:  a/b \t");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/callback?state=x");
  ASSERT_EQ(head->headers.size(), 3u);
  EXPECT_EQ(head->headers[0].name, "Host");
  EXPECT_EQ(head->headers[1].value, "");
  EXPECT_EQ(head->headers[2].value, "a/b");

  for (const char* bad : {
           "GET / HTTP/2.0",
           "GET /  HTTP/1.1",
           "GET HTTP/1.1",
           "GET /a b HTTP/1.1",
           "G(T / HTTP/1.1",
           "GET /\x7f HTTP/1.1",
           "GET / HTTP/1.1\r\nNo colon here",
           "GET / HTTP/1.1\r\nBad Name: x",
           "GET / HTTP/1.1\r\n folded: x",
           "GET / HTTP/1.1\r\n: empty name",
           "GET / HTTP/1.1\r\nX: a\x01z",
           "GET / HTTP/1.1\r\nX: a\rz",
           "GET / HTTP/1.1\r\n",
       }) {
    EXPECT_FALSE(http::parse_request_head(bad)) << bad;
  }
}

class LocalServerTest : public ::testing::Test {
 protected:
  void start(http::LocalServerLimits limits = {}) {
    server_ = http::LocalServer::bind("127.0.0.1", 0, limits);
    server_->start(
        [this](const http::ServerRequest& r) {
          ++calls_;
          if (r.target == "/throw") throw std::runtime_error("handler failed");
          if (r.target == "/empty") return http::ServerResponse{.status = 204};
          std::string echo = r.method + " " + r.target + " [" + r.body + "]";
          for (const auto& h : r.headers)
            echo += " " + h.name + "=" + h.value;
          return http::ServerResponse{.status = 200, .content_type = "text/plain", .body = echo};
        },
        [this](const std::string& method, const std::string& target, int status) {
          std::lock_guard lock(mu_);
          access_.push_back(method + " " + target + " " + std::to_string(status));
        });
  }

  test_support::RawReply send(const std::string& request) {
    return raw_http("127.0.0.1", server_->port(), request);
  }

  // A connected socket that has sent `bytes` and then says nothing more.
  files::UniqueFd stall(const std::string& bytes) {
    return test_support::connect_and_send(server_->port(), bytes);
  }

  // Sends `rest` on a connection `stall` opened and reads what comes back until the server
  // closes it.
  static std::string finish(const files::UniqueFd& fd, const std::string& rest) {
    if (::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(rest.size())) {
      throw std::runtime_error("short send");
    }
    std::string reply;
    char chunk[512];
    for (ssize_t n; (n = ::recv(fd.get(), chunk, sizeof chunk, 0)) > 0;)
      reply.append(chunk, static_cast<std::size_t>(n));
    return reply;
  }

  std::unique_ptr<http::LocalServer> server_;
  std::atomic<int> calls_{0};
  std::mutex mu_;
  std::vector<std::string> access_;
};

TEST_F(LocalServerTest, AnswersGetHeadAndPostAndClosesTheConnection) {
  start();
  test_support::RawReply get = send("GET /page?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "GET /page?x=1 [] Host=localhost");
  EXPECT_THAT(get.headers, HasSubstr("Content-Type: text/plain\r\n"));
  EXPECT_THAT(get.headers, HasSubstr("Content-Length: 31\r\n"));
  EXPECT_THAT(get.headers, HasSubstr("Connection: close"));

  test_support::RawReply head = send("HEAD /page HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  const std::string body = R"({"user_id":"u"})";
  test_support::RawReply post = send(test_support::http_request(
      "POST", "/cb", {{"Content-Length", std::to_string(body.size())}}, body));
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "POST /cb [" + body + "] Content-Length=" + std::to_string(body.size()));

  test_support::RawReply chunked = send(
      "POST /cb HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4\r\nabcd\r\n3;name=value\r\nefg\r\n0\r\nTrailer: x\r\n\r\n");
  EXPECT_EQ(chunked.body, "POST /cb [abcdefg] Transfer-Encoding=chunked");

  test_support::RawReply empty = send("GET /empty HTTP/1.1\r\n\r\n");
  EXPECT_EQ(empty.status, 204);
  EXPECT_THAT(empty.headers, Not(HasSubstr("Content-Type")));

  test_support::RawReply failed = send("GET /throw HTTP/1.1\r\n\r\n");
  EXPECT_EQ(failed.status, 500);
  std::lock_guard lock(mu_);
  EXPECT_EQ(access_.back(), "GET /throw 500");
}

TEST_F(LocalServerTest, AnExpectedContinueIsGrantedBeforeTheBodyIsRead) {
  start();
  files::UniqueFd client =
      stall("POST /cb HTTP/1.1\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  char interim[64] = {};
  ASSERT_GT(::recv(client.get(), interim, sizeof interim - 1, 0), 0);
  EXPECT_STREQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_THAT(finish(client, "abcd"), HasSubstr("POST /cb [abcd]"));
}

TEST_F(LocalServerTest, RequestsBeyondTheBoundsOrItsDialectGetAnErrorAndNoHandler) {
  start({.max_head_bytes = 256, .max_body_bytes = 8});
  std::string many_trailers;
  for (int i = 0; i < 20; ++i)
    many_trailers += "X-T: " + std::string(4000, 'a') + "\r\n";
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nX: " + std::string(4000, 'a'), 431},
      {"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n123456789", 413},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n12", 400},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n4\r\n1234\r\n", 413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      // Each line within its bound, the framing as a whole beyond it.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + many_trailers +
           "\r\n",
       413},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost:1\r\nhost: elsewhere\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: localhost:1\r\nHOST: localhost:1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\ntransfer-encoding: identity\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"GET / HTTP/9\r\n\r\n", 400},
      {"\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_EQ(send(c.request).status, c.status);
  }
  EXPECT_EQ(calls_, 0);
}

TEST_F(LocalServerTest, AStalledClientIsDroppedAtTheDeadlineAndTheNextOneIsServed) {
  start({.io_timeout = std::chrono::milliseconds(300)});
  files::UniqueFd stalled = stall("GET / HTTP/1.1\r\nHost: loc");
  files::UniqueFd stalled_body = stall("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
  EXPECT_EQ(send("GET /next HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(calls_, 1);
  char byte;
  EXPECT_EQ(::recv(stalled.get(), &byte, 1, 0), 0) << "closed without an answer";
  EXPECT_EQ(::recv(stalled_body.get(), &byte, 1, 0), 0);
}

TEST_F(LocalServerTest, SilentConnectionsDoNotHoldUpTheNextRequest) {
  // Eight clients connect and say nothing, for as long as they like: each holds only its own
  // connection, and a request behind them is answered at once.
  start({.io_timeout = std::chrono::hours(1)});
  std::vector<files::UniqueFd> silent;
  for (int i = 0; i < 8; ++i)
    silent.push_back(stall(i % 2 == 0 ? "" : "GET / HTTP/1.1\r\n"));
  EXPECT_EQ(send("GET /next HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(calls_, 1);
}

TEST_F(LocalServerTest, ManyMoreSilentConnectionsThanServingThreadsHoldUpNoOne) {
  // Far more silent clients than serving threads (and than the listening queue), some with half
  // a head, all staying open for as long as they like: a request behind them is answered.
  start({.io_timeout = std::chrono::hours(1), .max_connections = 2});
  std::vector<files::UniqueFd> silent;
  for (int i = 0; i < 64; ++i)
    silent.push_back(stall(i % 2 == 0 ? "" : "GET / HTTP/1.1\r\nHost: loc"));
  EXPECT_EQ(send("GET /next HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(send("GET /again HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(calls_, 2);
}

TEST_F(LocalServerTest, ConnectionsThatStallTheirBodyHoldUpNoOne) {
  // More clients than the waiting bound send a whole head and then only part of the body they
  // announce (by length, chunked, after asking for leave to send it), for as long as they like:
  // requests behind them are answered.
  start({.io_timeout = std::chrono::hours(1)});
  const std::string heads[] = {
      "POST /cb HTTP/1.1\r\nContent-Length: 100\r\n\r\nab",
      "POST /cb HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab",
      "POST /cb HTTP/1.1\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n",
      "POST /cb HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n",
  };
  std::vector<files::UniqueFd> stalled;
  for (int i = 0; i < 300; ++i)
    stalled.push_back(stall(heads[i % 4]));
  EXPECT_EQ(send("GET /next HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(send("POST /cb HTTP/1.1\r\nContent-Length: 2\r\n\r\nok").body,
            "POST /cb [ok] Content-Length=2");
  EXPECT_EQ(calls_, 2);
  // A held connection that completes its body is still answered, after its interim answer.
  files::UniqueFd late =
      stall("POST /late HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  char interim[64] = {};
  ASSERT_GT(::recv(late.get(), interim, sizeof interim - 1, 0), 0);
  EXPECT_STREQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  const std::string reply = finish(late, "xy");
  EXPECT_THAT(reply, HasSubstr("POST /late [xy]"));
  EXPECT_THAT(reply, Not(HasSubstr("100 Continue"))) << "leave is given once";
}

TEST_F(LocalServerTest, WholeRequestsOfClientsThatStayOpenHoldUpNoOne) {
  // 300 whole requests, more than the waiting bound, whose clients never close their end: each
  // is answered, none waits for its client to close on a serving thread, and a request behind
  // them is answered at once (a few milliseconds here; the bound allows for a loaded machine).
  start({.io_timeout = std::chrono::hours(1)});
  std::vector<files::UniqueFd> open;
  for (int i = 0; i < 300; ++i)
    open.push_back(stall("GET /held HTTP/1.1\r\n\r\n"));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(send("GET /next HTTP/1.1\r\n\r\n").status, 200);
  const auto took = std::chrono::steady_clock::now() - started;
  RecordProperty(
      "honest_request_ms",
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, std::chrono::seconds(3));
  // Every held client has its whole answer, the server's end closed behind it.
  for (const files::UniqueFd& fd : open)
    EXPECT_THAT(finish(fd, ""), HasSubstr("GET /held []"));
  EXPECT_EQ(calls_, 301);
}

TEST_F(LocalServerTest, BeyondTheWaitingBoundTheOldestSilentConnectionIsDropped) {
  start({.io_timeout = std::chrono::hours(1), .max_waiting = 3});
  files::UniqueFd oldest = stall("");
  files::UniqueFd second = stall("GET / HTTP/1.1\r\n");
  files::UniqueFd third = stall("");
  files::UniqueFd fourth = stall("GET / HTTP/1.1\r\n");
  // A whole request takes no waiting place: it is served at once.
  EXPECT_EQ(send("GET /next HTTP/1.1\r\n\r\n").status, 200);
  char byte;
  EXPECT_EQ(::recv(oldest.get(), &byte, 1, 0), 0) << "closed to make room";
  // The second is still held: it gets its answer once its head is complete.
  EXPECT_THAT(finish(second, "\r\n"), HasSubstr("200 OK"));
  EXPECT_EQ(calls_, 2);
}

// A socket connected from the loopback address `source` to the server at `port`, that has sent
// `bytes`.
files::UniqueFd connect_from(const char* source, int port, const std::string& bytes) {
  files::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &address.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "bind");
  }
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::system_error(errno, std::generic_category(), "connect");
  }
  if (!bytes.empty() && ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                            static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("short send");
  }
  return fd;
}

// Whether the server has closed `fd` (its bytes, if any, read and dropped).
bool closed_by_server(const files::UniqueFd& fd) {
  char byte;
  return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

TEST_F(LocalServerTest, AHonestRequestWhoseBodyComesLateIsAnsweredThroughAFlood) {
  // The sign-in page's callback sends its head, and its body a second later; meanwhile four
  // times the waiting bound of silent connections arrive, from the same loopback address or from
  // another one. The flood displaces only its own.
  start({.max_waiting = 16});
  struct Case {
    const char* what;
    const char* flood_from;
    std::string honest_head;  // before the flood
    std::string honest_rest;  // a second after it
  };
  const std::string body_head =
      "POST /cb HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n";
  const Case cases[] = {
      {"a whole head, the flood from the same address", "127.0.0.1", body_head, "ok"},
      {"half a head, the flood from another address", "127.0.0.2", "POST /cb HTTP/1.1\r\n",
       "Content-Length: 2\r\n\r\nok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files::UniqueFd honest = connect_from("127.0.0.1", server_->port(), c.honest_head);
    if (c.honest_head == body_head) {
      // The interim answer says the head has been read.
      char interim[64] = {};
      ASSERT_GT(::recv(honest.get(), interim, sizeof interim - 1, 0), 0);
    }
    std::vector<files::UniqueFd> flood;
    for (int i = 0; i < 64; ++i)
      flood.push_back(connect_from(c.flood_from, server_->port(), ""));
    // The server has taken the flood in: the oldest of it has been dropped to make room.
    ASSERT_TRUE(test_support::eventually([&] { return closed_by_server(flood.front()); }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_THAT(finish(honest, c.honest_rest), HasSubstr("POST /cb [ok]"));
  }
  EXPECT_EQ(calls_, 2);
}

TEST_F(LocalServerTest, AFloodOfHeadsWithoutBodiesDisplacesOnlyItsOwn) {
  // Four times the waiting bound of connections send a whole head announcing a body and then
  // nothing, while an honest client sends its head in two pieces (the flood between them) and its
  // body in pieces with gaps: the honest one is answered and the flood's oldest are closed. From
  // another address the flood displaces only its own; from the same one, those that have sent
  // none of their body go first.
  constexpr int kBound = 16;
  constexpr int kFlood = 4 * kBound;
  start({.max_waiting = kBound});
  struct Case {
    const char* what;
    const char* flood_from;
    std::vector<std::string> honest_body;  // the first piece goes with the head
  };
  const Case cases[] = {
      {"from another address", "127.0.0.2", {"", "o", "k"}},
      {"from the same address, the honest body begun", "127.0.0.1", {"o", "k"}},
  };
  const std::string flood_head = "POST /cb HTTP/1.1\r\nContent-Length: 2\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    files::UniqueFd honest = connect_from("127.0.0.1", server_->port(), "POST /cb HTTP/1.1\r\n");
    std::vector<files::UniqueFd> flood;
    for (int i = 0; i < kFlood / 2; ++i)
      flood.push_back(connect_from(c.flood_from, server_->port(), flood_head));
    const std::string rest_of_head =
        "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n" + c.honest_body.front();
    ASSERT_EQ(::send(honest.get(), rest_of_head.data(), rest_of_head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(rest_of_head.size()));
    // The interim answer says the server holds the honest head.
    char interim[64] = {};
    ASSERT_GT(::recv(honest.get(), interim, sizeof interim - 1, 0), 0);
    for (int i = 0; i < kFlood / 2; ++i)
      flood.push_back(connect_from(c.flood_from, server_->port(), flood_head));
    const auto flood_closed = [&] {
      return std::count_if(flood.begin(), flood.end(), closed_by_server);
    };
    ASSERT_TRUE(test_support::eventually([&] { return flood_closed() >= kFlood - kBound; }));
    for (std::size_t i = 1; i + 1 < c.honest_body.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ASSERT_EQ(::send(honest.get(), c.honest_body[i].data(), 1, MSG_NOSIGNAL), 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THAT(finish(honest, c.honest_body.back()), HasSubstr("POST /cb [ok]"));
    EXPECT_FALSE(closed_by_server(flood.back())) << "the newest of the flood is still held";
  }
  EXPECT_EQ(calls_, 2);
}

TEST_F(LocalServerTest, ABodyThatFollowsItsHeadWithinASecondIsNotTakenForAFlood) {
  // An honest client sends its head and, 50 ms later, its body; meanwhile half again the waiting
  // bound of heads without bodies arrive from the same address. The honest one is answered, and
  // once the flood's heads have waited their second the bound holds again.
  constexpr int kBound = 16;
  constexpr int kFlood = kBound + kBound / 2;
  start({.max_waiting = kBound});
  files::UniqueFd honest =
      connect_from("127.0.0.1", server_->port(),
                   "POST /cb HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  char interim[64] = {};
  ASSERT_GT(::recv(honest.get(), interim, sizeof interim - 1, 0), 0);
  // Each of the flood's heads is in (its interim answer says so) before the next one comes, so
  // that no connection waits in the listening queue.
  std::vector<files::UniqueFd> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(
        connect_from("127.0.0.1", server_->port(),
                     "POST /cb HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_GT(::recv(flood.back().get(), interim, sizeof interim - 1, 0), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(finish(honest, "ok"), HasSubstr("POST /cb [ok]"));
  const auto flood_closed = [&] {
    return std::count_if(flood.begin(), flood.end(), closed_by_server);
  };
  EXPECT_TRUE(test_support::eventually([&] { return flood_closed() == kFlood - kBound; }));
  EXPECT_FALSE(closed_by_server(flood.back())) << "the oldest of the flood go first";
  EXPECT_EQ(calls_, 1);
}

TEST_F(LocalServerTest, StopEndsAConnectionInProgressAndFreesThePort) {
  start({.io_timeout = std::chrono::hours(1)});
  EXPECT_EQ(send("GET / HTTP/1.1\r\n\r\n").status, 200);
  files::UniqueFd stalled = stall("GET / HTTP/1.1\r\n");
  const int port = server_->port();
  server_->stop();
  server_->stop();
  EXPECT_THROW(raw_http("127.0.0.1", port, "GET / HTTP/1.1\r\n\r\n"), std::runtime_error);
  EXPECT_NO_THROW(http::LocalServer::bind("127.0.0.1", port, {}));
}

TEST(LocalServer, BindsLiteralAddressesOnly) {
  EXPECT_THROW(http::LocalServer::bind("localhost", 0, {}), std::system_error);
  EXPECT_THROW(http::LocalServer::bind("127.0.0.1", 70000, {}), std::system_error);
  auto v4 = http::LocalServer::bind("127.0.0.1", 0, {});
  EXPECT_GT(v4->port(), 0);
  EXPECT_THROW(http::LocalServer::bind("127.0.0.1", v4->port(), {}), std::system_error);
}

}  // namespace
