// Streamed replies: chunks as they arrive, Server-Sent Events, the size cap and a slow reader.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/aio/aio.hpp"
#include "base/crypto/digest.hpp"
#include "base/http/client.hpp"
#include "base/http/error.hpp"
#include "base/http/sse.hpp"

#include "tests/support/http_test_server.hpp"

namespace {

using namespace std::chrono_literals;

// Starts a local httplib server whose routes shape their replies in different ways, then reads
// them with http::Client inside a coroutine that aio::run drives. Handlers and tests share a
// promise that holds back half of one reply until the test has read the other half, and a large
// byte pattern that both sides compare. Tests read chunk by chunk with read() until it gives
// nullopt, or let collect() or send() gather the body. The server is the last member, so it is
// destroyed first, while the future and the pattern its handlers use still exist.
class HttpStreamTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto& s = srv_.server();
    // Sends "first", waits until the test has read it, then sends "second".
    s.Get("/two-parts", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t, httplib::DataSink& sink) {
        sink.write("first", 5);
        // After 10 s without a release the provider returns false, which makes httplib abandon the
        // reply instead of blocking its thread for good.
        if (first_read_.wait_for(10s) != std::future_status::ready) return false;
        sink.write("second", 6);
        sink.done();
        return true;
      });
    });
    s.Get("/events", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        // The cuts fall where a parser can trip: inside the field name "data", and between the
        // last CRLF data line and the blank line that ends the event. The ": ping" piece is a
        // comment and must yield no event.
        for (std::string piece : {"event: message\nid: 1\nda", "ta: {\"a\":1}\n\n", ": ping\n\n",
                                  "data: line one\r\ndata: line two\r\n", "\r\n"}) {
          sink.write(piece.data(), piece.size());
          std::this_thread::sleep_for(5ms);
        }
        sink.done();
        return true;
      });
    });
    s.Get("/fixed", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'f'), "text/plain");
    });
    s.Get("/chunked", [](const httplib::Request& req, httplib::Response& res) {
      std::size_t n = std::stoul(req.get_param_value("n"));
      // The body goes out as four equal writes with no total length announced. The division drops
      // a remainder, so n must be a multiple of 4: 1004 gives 4 x 251 bytes, but 1001 would give
      // only 1000.
      res.set_chunked_content_provider("text/plain", [n](size_t, httplib::DataSink& sink) {
        std::string part(n / 4, 'c');
        for (int i = 0; i < 4; ++i)
          sink.write(part.data(), part.size());
        sink.done();
        return true;
      });
    });
    s.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(big_, "application/octet-stream");
    });
    srv_.start();
  }

  void TearDown() override {
    // Frees a handler that still waits when a test ended early. The flag matters because setting a
    // promise twice throws std::future_error.
    if (!released_) first_read_promise_.set_value();
  }

  void release_second_part() {
    released_ = true;
    first_read_promise_.set_value();
  }

  std::promise<void> first_read_promise_;
  // Initialised from the promise, so it has to stay declared after it.
  std::shared_future<void> first_read_ = first_read_promise_.get_future().share();
  bool released_ = false;
  // 8 MiB of changing bytes (0, 16, 32, 49, ...), so the digest check can notice altered content
  // even when the length is right.
  std::string big_ = [] {
    std::string s(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<char>((i * 131) >> 3);
    return s;
  }();
  test_support::HttpTestServer srv_;
};

TEST_F(HttpStreamTest, ChunksArriveBeforeTheReplyEnds) {
  // The fixture comes in as a parameter, not a capture: parameters live in the coroutine frame,
  // captures only in the lambda object.
  aio::run([](HttpStreamTest& t) -> aio::Awaitable<void> {
    http::Client client;
    http::Request req{.url = t.srv_.url("/two-parts")};
    http::Stream s = co_await client.open(std::move(req));
    EXPECT_EQ(s.status(), 200);
    EXPECT_EQ(s.header("Content-Type"), "text/plain");
    // The 5 s limit is shorter than the handler's 10 s wait, so a client that held chunks back
    // until the end would fail here first.
    std::optional<std::string> first = co_await aio::wait_for(s.read(), 5s);
    EXPECT_EQ(first, "first");
    t.release_second_part();
    std::string rest;
    // Joins the chunks, since one server write need not arrive as one read.
    while (std::optional<std::string> chunk = co_await s.read())
      rest += *chunk;
    EXPECT_EQ(rest, "second");
    EXPECT_EQ(co_await s.read(), std::nullopt);
  }(*this));
}

TEST_F(HttpStreamTest, ServerSentEventsThroughTheParser) {
  std::vector<http::SseEvent> events =
      aio::run([](HttpStreamTest& t) -> aio::Awaitable<std::vector<http::SseEvent>> {
        http::Client client;
        http::Request req{.url = t.srv_.url("/events")};
        req.headers = {{"Accept", "application/json, text/event-stream"}};
        http::Stream s = co_await client.open(std::move(req));
        EXPECT_EQ(s.header("content-type"), "text/event-stream");
        // One parser serves the whole stream, because it must remember an unfinished line such as
        // "da" until the next chunk.
        http::SseParser parser;
        std::vector<http::SseEvent> out;
        while (std::optional<std::string> chunk = co_await s.read()) {
          for (http::SseEvent& ev : parser.feed(*chunk))
            out.push_back(std::move(ev));
        }
        co_return out;
      }(*this));
  // Type, data and id. The second event sends neither type nor id: the type falls back to
  // "message" and the id "1" carries over. Its two data lines are joined by a newline.
  std::vector<http::SseEvent> expected = {{"message", R"({"a":1})", "1"},
                                          {"message", "line one\nline two", "1"}};
  EXPECT_EQ(events, expected);
}

TEST_F(HttpStreamTest, ABodyOverTheCapIsTooLarge) {
  struct Case {
    const char* path;
    std::size_t size;
    bool fits;
  };
  // The cap is 1000 bytes and inclusive. "/fixed" states its length up front, while "/chunked" can
  // only be found too long as it is read; 1004 is the next size it can produce exactly.
  const std::vector<Case> cases = {
      {"/fixed", 1000, true},
      {"/fixed", 1001, false},
      {"/chunked", 1000, true},
      {"/chunked", 1004, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
    // Stays empty when the request succeeds, so the fitting cases can check that no error came.
    std::optional<http::ErrorKind> kind;
    std::size_t got = 0;
    try {
      http::Response r = aio::run([](std::string url) -> aio::Awaitable<http::Response> {
        http::Client client({.max_body_bytes = 1000});
        http::Request req{.url = url};
        co_return co_await client.send(std::move(req));
      }(srv_.url(std::string(c.path) + "?n=" + std::to_string(c.size))));
      got = r.body.size();
    } catch (const http::Error& e) {
      kind = e.kind();
    }
    if (c.fits) {
      EXPECT_EQ(kind, std::nullopt);
      EXPECT_EQ(got, c.size);
    } else {
      EXPECT_EQ(kind, http::ErrorKind::kTooLarge);
    }
  }
}

TEST_F(HttpStreamTest, ASlowReaderStillGetsEveryByte) {
  std::string body = aio::run([](HttpStreamTest& t) -> aio::Awaitable<std::string> {
    http::Client client({.read_timeout = 20s, .max_body_bytes = 16 * 1024 * 1024});
    http::Request req{.url = t.srv_.url("/big")};
    http::Stream s = co_await client.open(std::move(req));
    std::string all;
    int reads = 0;
    while (std::optional<std::string> chunk = co_await s.read()) {
      all += *chunk;
      // Lag behind now and then, so that the transfer has to pause and go on again.
      if (++reads % 4 == 0) co_await aio::sleep(20ms);
    }
    co_return all;
  }(*this));
  EXPECT_EQ(body.size(), big_.size());
  // Comparing digests keeps 8 MiB of bytes out of a failure message.
  EXPECT_EQ(crypto::sha256(body), crypto::sha256(big_));
}

TEST_F(HttpStreamTest, CollectReadsTheRestIntoAResponse) {
  http::Response r = aio::run([](HttpStreamTest& t) -> aio::Awaitable<http::Response> {
    http::Client client;
    http::Request req{.url = t.srv_.url("/fixed?n=10")};
    http::Stream s = co_await client.open(std::move(req));
    co_return co_await s.collect();
  }(*this));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::string(10, 'f'));
  EXPECT_EQ(r.header("content-length"), "10");
}

TEST_F(HttpStreamTest, AStreamMayOutliveItsClient) {
  std::string body = aio::run([](HttpStreamTest& t) -> aio::Awaitable<std::string> {
    // Declared outside the block so that the client is destroyed at the closing brace, before the
    // body is collected.
    std::optional<http::Stream> s;
    {
      http::Client client;
      http::Request req{.url = t.srv_.url("/fixed?n=3")};
      s.emplace(co_await client.open(std::move(req)));
    }
    co_return (co_await s->collect()).body;
  }(*this));
  EXPECT_EQ(body, "fff");
}

}  // namespace
