/*
 * Checks the Streamable HTTP transport with a client session on top of it, for the most part
 * against an HTTP server inside the test process. That stub hands out a session id at initialize,
 * turns away other posts whose id it does not know, and shapes its answers by method and tool
 * name. It logs each request it handles, and the tests compare the log with the order and headers
 * they expect. with_session() opens the transport, initializes, runs the test's coroutine and
 * closes both. Handlers run on the server's threads, so the log and the set of sessions are
 * guarded by one mutex. The last test makes the basic calls to the public everything server.
 */
#include "base/mcp/streamable_http.hpp"

#include <chrono>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/aio/aio.hpp"
#include "base/http/error.hpp"
#include "base/mcp/errors.hpp"
#include "base/mcp/session.hpp"

#include "tests/support/background_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_test_server.hpp"
#include "tests/support/mcp_peers.hpp"

namespace {

using namespace std::chrono_literals;
using mcp::Json;

// A Streamable HTTP MCP server stand-in with scripted answers; it records every request.
class StubServer {
 public:
  // A copy of one request as it arrived. `body` is null for GET and DELETE, so a search through
  // the log has to check its type before indexing it.
  struct Seen {
    std::string method;  // HTTP method
    httplib::Headers headers;
    Json body;
    std::chrono::steady_clock::time_point at;
    std::string header(const std::string& name) const {
      // httplib compares header names without regard to case, so "accept" and "Accept" are the
      // same here. A missing header reads as "", which is how the tests check that one was not
      // sent.
      auto it = headers.find(name);
      return it == headers.end() ? "" : it->second;
    }
  };

  StubServer() {
    auto& s = srv_.server();
    s.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
    s.Get("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      record(req, Json());
      // Only a stream that broke off after event "r1" can be resumed. Any other GET is told that
      // the method is not allowed, the answer the protocol has for a server without a stream of
      // its own.
      if (req.get_header_value("Last-Event-ID") != "r1") {
        res.status = 405;
        return;
      }
      // Carries the id of the original tools/call, since an answer is matched to its request by id
      // and not by the connection it arrives on.
      Json answer = {
          {"jsonrpc", "2.0"}, {"id", resume_id_}, {"result", {{"content", Json::array()}}}};
      res.set_content("id: r2\ndata: " + answer.dump() + "\n\n", "text/event-stream");
    });
    s.Delete("/mcp",
             [this](const httplib::Request& req, httplib::Response&) { record(req, Json()); });
    // Comes last because handlers may run on other threads as soon as the server listens.
    srv_.start();
  }

  std::string url() const { return srv_.url("/mcp"); }
  // Returns a copy made under the lock, so a test can poll it while requests are still coming in.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Later posts with an old id get a 404 until the client initializes again. The counter is not
  // reset, so the next session is "s2" and can be told from the first.
  void forget_sessions() {
    std::lock_guard lock(mu_);
    sessions_.clear();
  }
  // Takes no lock, so it has to be called before the first request is sent.
  void require_authorization(std::string value) { auth_ = std::move(value); }

 private:
  void record(const httplib::Request& req, Json body) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.headers, std::move(body), std::chrono::steady_clock::now()});
  }

  void post(const httplib::Request& req, httplib::Response& res) {
    Json body = Json::parse(req.body);
    // Recorded before any check, so refused requests show up in the log too.
    record(req, body);
    if (!auth_.empty() && req.get_header_value("Authorization") != auth_) {
      res.status = 401;
      return;
    }
    std::string method = body.value("method", "");
    // Handled ahead of the session check, because a client has no session id before this answer.
    if (method == "initialize") {
      std::string id;
      {
        std::lock_guard lock(mu_);
        id = "s" + std::to_string(++session_count_);
        sessions_.insert(id);
      }
      res.set_header("Mcp-Session-Id", id);
      // An older version than the one the client offers, so that the version header of later
      // requests shows which of the two it uses.
      Json result = {{"protocolVersion", "2025-06-18"},
                     {"capabilities", Json::object()},
                     {"serverInfo", {{"name", "stub"}, {"version", "1"}}}};
      reply_json(res, {{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", result}});
      return;
    }
    {
      std::lock_guard lock(mu_);
      if (!sessions_.contains(req.get_header_value("Mcp-Session-Id"))) {
        // In this protocol a 404 for a known session id tells the client that the session is gone
        // and that it should start a new one.
        res.status = 404;
        return;
      }
    }
    // A message without an id is a notification: it is accepted with an empty body. It has passed
    // the session check above like any request.
    if (!body.contains("id")) {
      res.status = 202;
      return;
    }
    // Sent ahead of the answer in some of the replies below, so the client has to get past a
    // message that is not its answer.
    Json note = {
        {"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {{"level", "info"}}}};
    Json answer = {
        {"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", {{"content", Json::array()}}}};
    std::string tool = method == "tools/call" ? body["params"].value("name", "") : "";
    if (method == "tools/list") {
      answer["result"] = {{"tools", Json::array({{{"name", "t"}}})}};
      // An event stream with a comment, an event without a type and one of type "message". The
      // last two mean the same, as "message" is the default type.
      res.set_content(": comment\n\nid: e1\ndata: " + note.dump() +
                          "\n\nevent: message\nid: e2\ndata: " + answer.dump() + "\n\n",
                      "text/event-stream");
    } else if (tool == "batch") {
      res.set_content(Json::array({note, answer}).dump(), "application/json");
    } else if (tool == "resume") {
      // The stream ends after one event with empty data and no answer. The client is left with the
      // event id "r1" and a retry delay, which is what it needs to resume.
      resume_id_ = body["id"];
      std::string retry = body["params"]["arguments"].value("retry", "30");
      res.set_content("id: r1\nretry: " + retry + "\ndata: \n\n", "text/event-stream");
    } else if (tool == "broken") {
      // Ends without an answer as well, but its event has no id, so there is no point from which
      // to resume and the request fails.
      res.set_content("data: " + note.dump() + "\n\n", "text/event-stream");
    } else if (tool == "unreadable") {  // the answer breaks off; the stream could go on
      // Dropping three characters turns the ending "[]}}" into "[", so the text no longer parses
      // although the request's id can still be seen in it. The event has an id, yet the client is
      // expected to fail the request rather than resume.
      std::string cut = answer.dump();
      res.set_content("id: u1\ndata: " + cut.substr(0, cut.size() - 3) + "\n\n",
                      "text/event-stream");
    } else if (tool == "text") {
      res.set_content("hello", "text/plain");
    } else {
      reply_json(res, answer);
    }
  }

  static void reply_json(httplib::Response& res, const Json& body) {
    // The charset parameter makes the client recognize the media type without comparing the whole
    // header value.
    res.set_content(body.dump(), "application/json; charset=utf-8");
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  std::set<std::string> sessions_;
  int session_count_ = 0;
  // Empty means that no authorization is asked for.
  std::string auth_;
  // Set by the "resume" call and read by the GET that follows the end of its stream.
  Json resume_id_;
  test_support::HttpTestServer srv_;  // last: stopped before the state its handlers use
};

// Runs `body` with an initialized session on `url`, then closes session and transport.
template <class Body>
void with_session(mcp::StreamableHttpOptions options, Body body) {
  aio::run([](mcp::StreamableHttpOptions options, Body body) -> aio::Awaitable<void> {
    auto transport = mcp::StreamableHttpTransport::open(std::move(options));
    auto session = mcp::ClientSession::start(transport);
    co_await session->initialize();
    co_await body(*session, *transport);
    co_await session->close();
    co_await transport->close();
  }(std::move(options), std::move(body)));
}

TEST(StreamableHttp, HeadersFollowTheSessionFromInitializeToDelete) {
  StubServer stub;
  // The configured "accept" clashes with a header the transport sets itself, and the transport's
  // value has to win. "X-Custom" has to go through unchanged.
  with_session({.url = stub.url(), .headers = {{"X-Custom", "1"}, {"accept", "text/html"}}},
               [](mcp::ClientSession& s, mcp::StreamableHttpTransport& t) -> aio::Awaitable<void> {
                 EXPECT_EQ(t.session_id(), "s1");
                 co_await s.list_tools();
               });
  std::vector<StubServer::Seen> seen = stub.seen();
  // Three posts and the DELETE. The exact number also shows that the client sent no GET of its
  // own.
  ASSERT_EQ(seen.size(), 4u);
  const char* methods[] = {"initialize", "notifications/initialized", "tools/list"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(methods[i]);
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].body["method"], methods[i]);
    EXPECT_EQ(seen[i].header("Accept"), "application/json, text/event-stream");
    EXPECT_EQ(seen[i].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[i].header("X-Custom"), "1");
    // The first request can carry neither the session id nor the protocol version, because both
    // come from its answer.
    EXPECT_EQ(seen[i].header("Mcp-Session-Id"), i == 0 ? "" : "s1");
    EXPECT_EQ(seen[i].header("MCP-Protocol-Version"), i == 0 ? "" : "2025-06-18");
  }
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[3].header("Mcp-Session-Id"), "s1");
}

TEST(StreamableHttp, AnswersComeAsJsonBatchesOrEventStreams) {
  StubServer stub;
  with_session(
      {.url = stub.url()},
      [](mcp::ClientSession& s, mcp::StreamableHttpTransport&) -> aio::Awaitable<void> {
        Json tools = co_await s.list_tools();
        EXPECT_EQ(tools["tools"][0]["name"], "t");
        Json batch = co_await s.call_tool("batch", Json::object());
        EXPECT_TRUE(batch["content"].is_array());
        // Each failure belongs to its own request: a media type that is no answer, a stream that
        // ends with nothing to resume from, and an answer that is cut. The plain call after them
        // shows that the session goes on.
        EXPECT_THROW(co_await s.call_tool("text", Json::object()), mcp::MalformedResponse);
        EXPECT_THROW(co_await s.call_tool("broken", Json::object()), mcp::ConnectionClosed);
        EXPECT_THROW(co_await s.call_tool("unreadable", Json::object()), mcp::MalformedResponse);
        co_await s.call_tool("json", Json::object());
        EXPECT_FALSE(s.is_closed());
      });
}

TEST(StreamableHttp, AStreamThatEndsEarlyIsResumedWithLastEventIdAfterACappedRetryDelay) {
  // The first row keeps the server's 30 ms, well under its cap of 30 s. The second asks for
  // 100,000,000 ms, more than a day, and is cut to the cap of 40 ms; without the cap the call
  // would not return in any useful time.
  struct Case {
    std::string retry;
    std::chrono::milliseconds cap;
    std::chrono::milliseconds delay;
  } cases[] = {{"30", 30'000ms, 30ms}, {"100000000", 40ms, 40ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retry);
    StubServer stub;
    with_session({.url = stub.url(), .max_retry_delay = c.cap},
                 [c](mcp::ClientSession& s, mcp::StreamableHttpTransport&) -> aio::Awaitable<void> {
                   Json args = {{"retry", c.retry}};
                   Json result = co_await s.call_tool("resume", args);
                   EXPECT_TRUE(result["content"].is_array());
                 });
    std::vector<StubServer::Seen> seen = stub.seen();
    auto post = std::find_if(seen.begin(), seen.end(), [](const StubServer::Seen& x) {
      return x.body.is_object() && x.body["method"] == "tools/call";
    });
    auto get = std::find_if(seen.begin(), seen.end(),
                            [](const StubServer::Seen& x) { return x.method == "GET"; });
    ASSERT_NE(post, seen.end());
    ASSERT_NE(get, seen.end());
    EXPECT_EQ(get->header("Last-Event-ID"), "r1");
    EXPECT_EQ(get->header("Accept"), "text/event-stream");
    // Measured at the stub, from the arrival of the post to that of the GET. Only the lower bound
    // is checked, so a slow machine does not fail it.
    EXPECT_GE(get->at - post->at, c.delay) << "the retry delay was not kept";
  }
}

TEST(StreamableHttp, AForgottenSessionIsStartedAgainAndTheRequestSentOnce) {
  StubServer stub;
  with_session(
      {.url = stub.url()},
      [&stub](mcp::ClientSession& s, mcp::StreamableHttpTransport& t) -> aio::Awaitable<void> {
        // The initialized notification has arrived.
        auto initialized = [&stub] { return stub.seen().size() >= 2; };
        // If the sessions were forgotten earlier, the notification itself could meet the 404 and
        // the sequence expected below would not hold.
        EXPECT_TRUE(co_await test_support::co_eventually(initialized));
        stub.forget_sessions();
        co_await s.call_tool("json", Json::object());
        EXPECT_EQ(t.session_id(), "s2");
      });
  std::vector<std::pair<std::string, std::string>> posts;  // method, session id
  for (const auto& x : stub.seen())
    if (x.method == "POST") posts.emplace_back(x.body["method"], x.header("Mcp-Session-Id"));
  // The call goes out with "s1" and is turned away with 404, then a new handshake without a
  // session id yields "s2" and the call is sent again. The caller sees a single successful call,
  // and the second "tools/call" is the only repetition.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"initialize", ""}, {"notifications/initialized", "s1"}, {"tools/call", "s1"},
      {"initialize", ""}, {"notifications/initialized", "s2"}, {"tools/call", "s2"}};
  EXPECT_EQ(posts, expected);
}

TEST(StreamableHttp, AnErrorStatusFailsTheRequestWithItsStatus) {
  StubServer stub;
  stub.require_authorization("Bearer good");
  aio::run([](std::string url) -> aio::Awaitable<void> {
    auto transport = mcp::StreamableHttpTransport::open({.url = url});
    auto session = mcp::ClientSession::start(transport);
    try {
      // The 401 surfaces from initialize() as an HTTP error with its status, not as a protocol
      // error. Session and transport are closed afterwards all the same.
      co_await session->initialize();
      ADD_FAILURE() << "initialized";
    } catch (const http::StatusError& e) {
      EXPECT_EQ(e.status(), 401);
    }
    co_await session->close();
    co_await transport->close();
  }(stub.url()));
  // The control: with the right header the same stub lets the handshake through.
  with_session({.url = stub.url(), .headers = {{"Authorization", "Bearer good"}}},
               [](mcp::ClientSession&, mcp::StreamableHttpTransport&) -> aio::Awaitable<void> {
                 co_return;
               });
}

TEST(StreamableHttp, EverythingServer) {
  VILMEP_SKIP_WITHOUT_MCP_PEERS();
  int port = test_support::free_port();
  test_support::BackgroundProcess server(
      {test_support::node_program(), test_support::everything_server(), "streamableHttp"},
      {{"PORT", std::to_string(port)}});
  // The server needs time to start listening, and without this wait the first post could be
  // refused.
  ASSERT_TRUE(test_support::wait_for_port(port));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  with_session({.url = url},
               [](mcp::ClientSession& s, mcp::StreamableHttpTransport& t) -> aio::Awaitable<void> {
                 // Only the presence of an id is checked, since a real server chooses its own.
                 EXPECT_TRUE(t.session_id().has_value());
                 Json tools = co_await s.list_tools();
                 EXPECT_FALSE(tools["tools"].empty());
                 Json args = {{"message", "over http"}};
                 Json echoed = co_await s.call_tool("echo", args);
                 EXPECT_EQ(echoed["content"][0]["text"], "Echo: over http");
                 Json resources = co_await s.list_resources();
                 std::string uri = resources["resources"][0]["uri"];
                 Json read = co_await s.read_resource(uri);
                 EXPECT_EQ(read["contents"][0]["uri"], uri);
               });
}

}  // namespace
