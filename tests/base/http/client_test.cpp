// The HTTP client against a local cpp-httplib server: methods, headers and bodies as sent,
// replies whatever their status, status errors, redirects and the address policy.
#include "base/http/client.hpp"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "base/aio/aio.hpp"
#include "base/http/error.hpp"

#include "tests/support/http_test_server.hpp"

namespace {

using http::Method;

// Sends requests through http::Client to a local httplib server and checks both ends: what the
// caller gets back and what the server received. The recording handler appends each request it
// serves to a list as a Seen, and tests read that list through seen() once the client has
// returned. An empty list therefore shows that no request reached a recording route. The handlers
// run on server threads, so a mutex guards the list. The free functions send() and failure_kind()
// wrap one request each, for tests that expect a reply and tests that expect an http::Error.
struct Seen {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One handler is registered for both paths and all five methods, so tests can tell requests
    // apart only by what was recorded. httplib also routes HEAD requests to the Get handlers.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path, req.headers, req.body});
      res.set_header("X-Reply", "yes");
      res.set_content("{\"ok\":true}", "application/json");
    };
    auto& s = srv_.server();
    for (const char* path : {"/record", "/record/deeper"}) {
      s.Get(path, record);
      s.Post(path, record);
      s.Put(path, record);
      s.Patch(path, record);
      s.Delete(path, record);
    }
    // The digits in the path become the reply's status, so "/status/402" answers 402. The JSON
    // body is the same for every status.
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content(R"({"success":false,"response_code":402})", "application/json");
    });
    s.Get("/to-record", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(srv_.url("/record"), 302);
    });
    // Redirects to itself, so only the client's own limit can end the chain.
    s.Get("/loop",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
    srv_.start();
  }

  // Returns a copy made under the lock, so callers can index it freely while the server is still
  // running.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last and so destroyed first, before the list and the mutex its handlers use.
  test_support::HttpTestServer srv_;
};

// Each call builds its own client inside the coroutine, so nothing kept in a client carries over
// from one request to the next. Request and options are passed as parameters so that they live in
// the coroutine frame.
http::Response send(http::Request req, http::ClientOptions options = {}) {
  return aio::run([](http::Request r, http::ClientOptions o) -> aio::Awaitable<http::Response> {
    http::Client client(o);
    co_return co_await client.send(std::move(r));
  }(std::move(req), std::move(options)));
}

// Catches http::Error only; another exception type escapes and fails the test. If the request
// succeeds, the failure is recorded and kStatus is returned merely to have a value, which callers
// expecting another kind will reject too.
http::ErrorKind failure_kind(http::Request req, http::ClientOptions options = {}) {
  try {
    send(std::move(req), std::move(options));
  } catch (const http::Error& e) {
    return e.kind();
  }
  ADD_FAILURE() << "the request did not fail";
  return http::ErrorKind::kStatus;
}

TEST_F(HttpClientTest, AGetReturnsStatusHeadersAndBody) {
  http::Response r = send({.url = srv_.url("/record")});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.body, R"({"ok":true})");
  // The server set "X-Reply", so this also checks that header lookup ignores case.
  EXPECT_EQ(r.header("x-reply"), "yes");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-Missing"), std::nullopt);
  EXPECT_EQ(r.url, srv_.url("/record"));
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].method, "GET");
}

TEST_F(HttpClientTest, MethodsAndBodiesArriveAsSent) {
  struct Case {
    Method method;
    std::optional<std::string> body;
    const char* expected_method;
    const char* expected_body;
  };
  // A missing body is not the same as a given one: nullopt must still reach the server as an empty
  // body with the right method.
  const std::vector<Case> cases = {
      {Method::kPost, "c2VhbGVk", "POST", "c2VhbGVk"},
      {Method::kPost, std::nullopt, "POST", ""},
      {Method::kPut, R"({"fields":{}})", "PUT", R"({"fields":{}})"},
      {Method::kPatch, R"({"fields":{"a":1}})", "PATCH", R"({"fields":{"a":1}})"},
      {Method::kDelete, std::nullopt, "DELETE", ""},
      {Method::kGet, std::nullopt, "GET", ""},
  };
  for (const Case& c : cases) {
    http::Response r = send({.method = c.method, .url = srv_.url("/record"), .body = c.body});
    EXPECT_EQ(r.status, 200);
  }
  // The requests ran one after another, so entry i belongs to case i. The size is asserted first
  // because the loop indexes both lists.
  std::vector<Seen> got = seen();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].expected_method);
    EXPECT_EQ(got[i].method, cases[i].expected_method);
    EXPECT_EQ(got[i].body, cases[i].expected_body);
    EXPECT_EQ(got[i].headers.count("Content-Type"), 0u) << "no type unless the caller sets one";
    EXPECT_EQ(got[i].headers.count("Expect"), 0u);
    EXPECT_EQ(got[i].headers.count("Accept-Encoding"), 0u);
  }
  // Entry 1 is the POST without a body. It must still state a length of 0, so the server knows
  // that nothing follows.
  auto post_without_body = got[1].headers.find("Content-Length");
  ASSERT_NE(post_without_body, got[1].headers.end());
  EXPECT_EQ(post_without_body->second, "0");
}

TEST_F(HttpClientTest, TheLargestLimitsStillWork) {
  http::Request req{.url = srv_.url("/record")};
  // The largest millisecond count overflows if it is converted to a finer unit or added to the
  // current time, so the client has to cope with it before it sets a deadline.
  req.connect_timeout = std::chrono::milliseconds::max();
  req.read_timeout = std::chrono::milliseconds::max();
  req.max_body_bytes = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(send(std::move(req)).status, 200);
}

TEST_F(HttpClientTest, HeadReturnsNoBody) {
  http::Response r = send({.method = Method::kHead, .url = srv_.url("/record")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

TEST_F(HttpClientTest, HeadersArriveAsGiven) {
  http::Request req{.method = Method::kPost, .url = srv_.url("/record?key=abc"), .body = "x"};
  req.headers = {{"X-Vilmep-Auth-Key", "opaque-key"},
                 {"Authorization", "Bearer id-token"},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  http::ClientOptions options;
  options.user_agent = "vilmep-test/1";
  send(std::move(req), options);
  std::vector<Seen> got = seen();
  ASSERT_EQ(got.size(), 1u);
  const httplib::Headers& h = got[0].headers;
  auto value = [&](const char* name) {
    auto it = h.find(name);
    return it == h.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(value("X-Vilmep-Auth-Key"), "opaque-key");
  EXPECT_EQ(value("Authorization"), "Bearer id-token");
  EXPECT_EQ(value("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(value("User-Agent"), "vilmep-test/1");
}

TEST_F(HttpClientTest, AnErrorStatusIsAReplyAndRaiseForStatusCarriesIt) {
  // Both the query and the token contain "SECRET", so the single search of the message below
  // catches either one leaking. The message should name the method and the address without its
  // query.
  http::Request req{.url = srv_.url("/status/402?key=SECRET-KEY")};
  req.headers = {{"Authorization", "Bearer SECRET-TOKEN"}};
  http::Response r = send(std::move(req));
  EXPECT_EQ(r.status, 402);
  EXPECT_FALSE(r.ok());
  try {
    r.raise_for_status();
    FAIL() << "no error";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::kStatus);
    EXPECT_EQ(e.status(), 402);
    EXPECT_EQ(e.body(), R"({"success":false,"response_code":402})");
    std::string what = e.what();
    EXPECT_NE(what.find("402"), std::string::npos) << what;
    EXPECT_NE(what.find("GET " + srv_.url("/status/402")), std::string::npos) << what;
    EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
  }
  // A 200 reply must pass through without throwing.
  EXPECT_NO_THROW(send({.url = srv_.url("/record")}).raise_for_status());
}

TEST(HttpStatusError, TheMessageLeavesTheBodyOutAndTheQuoteKeepsOnlyItsStart) {
  // Holds escape characters, a line break and more than 1000 bytes, so one body exercises both the
  // replacing and the cutting in quoted_body().
  std::string body = "\x1b[31mred\x1b[0m\ntoken=SECRET " + std::string(1000, 'x');
  http::StatusError e(500, body, "GET https://h/p");
  EXPECT_STREQ(e.what(), "HTTP status 500 for GET https://h/p");
  EXPECT_EQ(e.body(), body);
  std::string quoted = e.quoted_body();
  // Each escape character turns into "?" and the line break into a space; the 24 characters
  // compared end in the middle of "SECRET".
  EXPECT_EQ(quoted.substr(0, 24), "?[31mred?[0m token=SECRE");
  // The three extra characters are the "..." that marks a cut. A short body, as in the last check,
  // comes back without it.
  EXPECT_EQ(quoted.size(), http::StatusError::kMaxQuotedBody + 3);
  EXPECT_EQ(quoted.substr(quoted.size() - 3), "...");
  EXPECT_EQ(http::StatusError(404, "short", "GET https://h/p").quoted_body(), "short");
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  http::Response r = send({.url = srv_.url("/to-record")});
  EXPECT_EQ(r.status, 302);
  // The redirect target records its visits, so an empty list proves that the 302 was returned and
  // not followed.
  EXPECT_TRUE(seen().empty());

  http::Response followed = send({.url = srv_.url("/to-record"), .follow_redirects = true});
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.url, srv_.url("/record"));
  // Still one entry after two sends: only the second one went on to the target.
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(HttpClientTest, AnEndlessRedirectIsAProtocolError) {
  http::ClientOptions options;
  options.follow_redirects = true;
  options.max_redirects = 3;
  // Going over the limit must raise an error, not hand back the last 302 as a reply.
  EXPECT_EQ(failure_kind({.url = srv_.url("/loop")}, options), http::ErrorKind::kProtocol);
}

TEST_F(HttpClientTest, RedirectsToAnotherOriginDropCredentialsAndPostBecomesGet) {
  // A second server on the same host has another port, which is enough to make it another origin.
  test_support::HttpTestServer other;
  other.server().Post("/moved", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(srv_.url("/record"), 302);
  });
  other.server().Post("/kept", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(srv_.url("/record/deeper"), 307);
  });
  other.start();
  http::Request req{.method = Method::kPost, .url = other.url("/moved"), .body = "payload"};
  req.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}, {"X-Keep", "1"}};
  req.follow_redirects = true;
  // Copied before req is moved from, so both requests carry the same headers and body.
  http::Request kept = req;
  kept.url = other.url("/kept");
  send(std::move(req));
  send(std::move(kept));

  std::vector<Seen> got = seen();
  ASSERT_EQ(got.size(), 2u);
  // After the 302 the POST arrives as a GET, so the body and the Content-Type that described it
  // are gone. X-Keep survives, which shows that headers are dropped selectively.
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(got[0].headers.count("Content-Type"), 0u);
  EXPECT_EQ(got[0].headers.count("X-Keep"), 1u);
  EXPECT_EQ(got[1].method, "POST");  // 307 keeps method and body
  EXPECT_EQ(got[1].path, "/record/deeper");
  EXPECT_EQ(got[1].body, "payload");
  // Keeping method and body on a 307 does not extend to credentials.
  EXPECT_EQ(got[1].headers.count("Authorization"), 0u);
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAndPlainHttpOnlyToLoopback) {
  struct Case {
    const char* why;
    http::Request request;
    http::ClientOptions options;
  };
  http::Request crlf{.url = srv_.url("/record")};
  // Sent as it stands, this value would end its line and add a second header to the request.
  crlf.headers = {{"X-Bad", "a\r\nInjected: 1"}};
  http::Request bad_name{.url = srv_.url("/record")};
  bad_name.headers = {{"Bad Name", "x"}};
  const std::vector<Case> cases = {
      {"ftp", {.url = "ftp://127.0.0.1/file"}, {}},
      {"file", {.url = "file:///etc/passwd"}, {}},
      {"plain http elsewhere", {.url = "http://example.com/"}, {}},
      {"not an address", {.url = "::"}, {}},
      {"line break in a header", crlf, {}},
      {"bad header name", bad_name, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_kind(c.request, c.options), http::ErrorKind::kInvalidRequest) << c.why;
  }
  // Two of the cases point at this server, so the empty list shows they were refused before
  // anything was recorded.
  EXPECT_TRUE(seen().empty());
  // The name "localhost" counts as loopback too, not just the numeric address.
  EXPECT_EQ(send({.url = "http://localhost:" + std::to_string(srv_.port()) + "/record"}).status,
            200);
}

TEST_F(HttpClientTest, LoopbackAddressesNeverGoThroughAProxy) {
  // A proxy that refuses every connection: using it would fail the request.
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names)
    setenv(name, "http://127.0.0.1:9", 1);
  http::Response r = send({.url = srv_.url("/record")});
  // The environment belongs to the whole process, so the names are removed before the result is
  // checked.
  for (const char* name : names)
    unsetenv(name);
  EXPECT_EQ(r.status, 200);
}

}  // namespace
