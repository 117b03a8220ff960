// The local sign-in server over real sockets: the page, the favicon, unknown paths, and the
// checks a posted record must pass before it reaches the waiting sign-in.
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/aio/aio.hpp"

#include "vilmep/account/browser_signin.hpp"
#include "vilmep/account/firebase_settings.hpp"

#include "tests/support/raw_server.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/vilmep/account/signin_test_support.hpp"

namespace vilmep {
namespace {

using namespace std::chrono_literals;
using test_support::http_request;
using test_support::raw_http;
using test_support::RawReply;
using ::testing::Contains;
using testing::get_page;
using ::testing::HasSubstr;
using testing::local_host;
using ::testing::Not;
using testing::page_state;
using testing::post_record;

constexpr const char* kState = "0123456789abcdef0123456789abcdef";

class BrowserSigninHandlerTest : public testing::SigninTest {
 protected:
  // Runs `body` with a server for one sign-in whose state is kState.
  template <class Body>
  void with_server(Body body) {
    run([&]() -> aio::Awaitable<void> {
      aio::Future<json::Json> future;
      std::shared_ptr<LocalAuthServer> server = start_local_server_thread(0, future, kState);
      if (!server) throw std::runtime_error("the sign-in server did not start");
      co_await body(*server, future);
      server->shutdown();
    }());
  }

  static aio::Awaitable<json::Json> record_of(aio::Future<json::Json> future) {
    co_return co_await aio::wait_for(await_future(future), 30s);
  }

 private:
  static aio::Awaitable<json::Json> await_future(aio::Future<json::Json> future) {
    co_return co_await future;
  }
};

TEST_F(BrowserSigninHandlerTest, ThePageCarriesTheSettingsTheStateAndTheScriptHost) {
  backend_.env().set("VILMEP_FIREBASE_AUTH_DOMAIN", "a</script><b>&\xe2\x80\xa8.example");
  backend_.env().set("VILMEP_FIREBASE_WEB_SDK_URL", "http://127.0.0.1:9/sdk?a=1&b=2");
  with_server([&](LocalAuthServer& server, aio::Future<json::Json>) -> aio::Awaitable<void> {
    const RawReply page =
        get_page(server.server_port(), testing::target_of(server.handler()->page_address()));
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.headers, HasSubstr("Content-Type: text/html; charset=utf-8"));
    EXPECT_TRUE(page.body.starts_with("\n<!DOCTYPE html>"));
    EXPECT_THAT(page.body, Not(HasSubstr("_placeholder}")));
    EXPECT_EQ(page_state(page.body), kState);
    // The settings read back whole, and nothing in them can end the script element.
    const std::string marker = "var firebaseConfig = ";
    const std::size_t begin = page.body.find(marker) + marker.size();
    const std::string settings = page.body.substr(begin, page.body.find(";\n", begin) - begin);
    EXPECT_EQ(json::parse(settings), firebase_settings());
    EXPECT_THAT(settings, Not(HasSubstr("<")));
    EXPECT_THAT(settings, HasSubstr("\\u2028"));
    EXPECT_THAT(page.body, HasSubstr("src=\"http://127.0.0.1:9/sdk?a=1&amp;b=2/firebasejs/9.6.10/"
                                     "firebase-app-compat.js\""));
    co_return;
  });
}

TEST_F(BrowserSigninHandlerTest, ThePageIsServedBehind300ClientsThatAskAndStayOpen) {
  // Each of them sends a whole request for the page and never closes its end; the browser's
  // request behind them is answered at once (milliseconds here; the bound allows for a loaded
  // machine).
  with_server([&](LocalAuthServer& server, aio::Future<json::Json>) -> aio::Awaitable<void> {
    const int port = server.server_port();
    const std::string request = http_request("GET", "/", {{"Host", local_host(port)}});
    std::vector<files::UniqueFd> held;
    for (int i = 0; i < 300; ++i)
      held.push_back(test_support::connect_and_send(port, request));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(get_page(port, testing::target_of(server.handler()->page_address())).status, 200);
    const auto took = std::chrono::steady_clock::now() - started;
    RecordProperty(
        "page_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 3s);
    co_return;
  });
}

TEST_F(BrowserSigninHandlerTest, GetAnswersByExactPathAndOnlyForThisServersHost) {
  struct Case {
    const char* target;
    std::string host;  // "" for this server's "localhost:<port>"
    int status;
    std::string body;
  };
  with_server([&](LocalAuthServer& server, aio::Future<json::Json>) -> aio::Awaitable<void> {
    const int port = server.server_port();
    const std::string p = std::to_string(port);
    const std::vector<Case> cases = {
        {"/favicon.ico", "", 204, ""},
        {"/?x=1", "", 404, "File not found: /?x=1"},
        {"/index.html", "", 404, "File not found: /index.html"},
        {"/favicon.ico", "127.0.0.1:" + p, 204, ""},
        {"/favicon.ico", "[::1]:" + p, 204, ""},
        {"/", "evil.example:" + p, 403, R"({"status": "error", "message": "Forbidden host"})"},
        {"/", "localhost:1", 403, R"({"status": "error", "message": "Forbidden host"})"},
        {"/", "localhost", 403, R"({"status": "error", "message": "Forbidden host"})"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.target) + " with Host " + c.host);
      const std::string host = c.host.empty() ? local_host(port) : c.host;
      const RawReply reply =
          raw_http("127.0.0.1", port, http_request("GET", c.target, {{"Host", host}}));
      EXPECT_EQ(reply.status, c.status);
      if (c.status != 200) {
        EXPECT_EQ(reply.body, c.body);
      }
    }
    if (server.serves_ipv6()) {
      EXPECT_EQ(get_page(port, "/favicon.ico", "::1").status, 204);
    }
    co_return;
  });
  EXPECT_THAT(log_.lines(), Contains("ERROR HTTP Server Error: code 404, message File not found: "
                                     "/?x=1"));
}

// Another program on this machine finds the port (in /proc/net/tcp, by trying): "/" gives it no
// state, and a record it makes up is refused and said. The page is served once, to the request
// that carries the key of the address vilmep opens.
TEST_F(BrowserSigninHandlerTest, OnlyTheAddressVilmepOpensServesThePageAndOnlyOnce) {
  with_server([&](LocalAuthServer& server, aio::Future<json::Json> future) -> aio::Awaitable<void> {
    const int port = server.server_port();
    const std::string address = server.handler()->page_address();
    EXPECT_TRUE(address.starts_with("http://localhost:" + std::to_string(port) + "/?key="));
    const std::string keyed = testing::target_of(address);
    struct Case {
      const char* why;
      std::string method;
      std::string target;
      int status;
      bool has_state;
    };
    const std::vector<Case> cases = {
        {"no key", "GET", "/", 403, false},
        {"another key", "GET", "/?key=" + std::string(64, '0'), 403, false},
        {"a shorter key", "GET", keyed.substr(0, keyed.size() - 1), 403, false},
        {"HEAD with the key", "HEAD", keyed, 405, false},
        {"the key", "GET", keyed, 200, true},
        {"the key again", "GET", keyed, 403, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      const RawReply reply = raw_http(
          "127.0.0.1", port, http_request(c.method, c.target, {{"Host", local_host(port)}}));
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body.find(kState) != std::string::npos, c.has_state);
    }
    json::Json forged = page_record();
    forged["user_id"] = "someone-else";
    EXPECT_EQ(testing::forge_through_port(port, forged).status, 403);
    EXPECT_EQ(
        server.handler()->refusals(),
        (std::vector<SigninRefusal>{SigninRefusal::kPageAskedAgain, SigninRefusal::kForgedRecord}));
    // The page's own record still signs in.
    const json::Json record = page_record();
    EXPECT_EQ(post_record(port, record, kState).status, 200);
    EXPECT_EQ(co_await record_of(future), record);
  });
}

// The browser is opened at an address with no secret in it (another user reads command lines),
// which redirects once to the page's own; another user's program is refused whatever address it
// found, and the page stays for this user's browser.
TEST_F(BrowserSigninHandlerTest, OnlyThisUsersProgramsAreAnsweredAndTheOpenedAddressHoldsNoKey) {
  const json::Json forged = page_record();
  with_server([&](LocalAuthServer& server, aio::Future<json::Json> future) -> aio::Awaitable<void> {
    const int port = server.server_port();
    EXPECT_EQ(server.handler()->opening_address(),
              "http://localhost:" + std::to_string(port) + "/signin");
    const std::string keyed = testing::target_of(server.handler()->page_address());
    if (::geteuid() == 0) {
      vilmep::testing::run_unprivileged(
          [&] {
            const RawReply opened = raw_http(
                "127.0.0.1", port, http_request("GET", "/signin", {{"Host", local_host(port)}}));
            const RawReply page = raw_http(
                "127.0.0.1", port, http_request("GET", keyed, {{"Host", local_host(port)}}));
            const RawReply post = post_record(port, forged, kState);
            if (opened.status != 403 || opened.headers.find("key=") != std::string::npos) return 1;
            if (page.status != 403 || page.body.find(kState) != std::string::npos) return 2;
            return post.status == 403 ? 0 : 3;
          },
          "1: the opened address answered another user, 2: the page did, 3: a record was taken");
      EXPECT_EQ(server.handler()->refusals(),
                std::vector<SigninRefusal>{SigninRefusal::kOtherUser});
    }
    const RawReply opened =
        raw_http("127.0.0.1", port, http_request("GET", "/signin", {{"Host", local_host(port)}}));
    EXPECT_EQ(opened.status, 303);
    EXPECT_EQ(testing::redirect_target(opened), keyed);
    EXPECT_EQ(
        raw_http("127.0.0.1", port, http_request("GET", "/signin", {{"Host", local_host(port)}}))
            .status,
        403)
        << "the opened address redirects once";
    EXPECT_EQ(page_state(get_page(port, keyed).body), kState);
    const json::Json record = page_record();
    EXPECT_EQ(post_record(port, record, kState).status, 200);
    EXPECT_EQ(co_await record_of(future), record);
  });
}

// This user's program is answered by whichever loopback form it connects through: an IPv6 socket
// that reaches the IPv4 server through the IPv4-mapped address is the same user's.
TEST_F(BrowserSigninHandlerTest, ThisUsersConnectionIsAnsweredInEveryLoopbackForm) {
  with_server([&](LocalAuthServer& server, aio::Future<json::Json>) -> aio::Awaitable<void> {
    const int port = server.server_port();
    std::vector<std::string> forms = {"127.0.0.1", "::ffff:127.0.0.1"};
    if (server.serves_ipv6()) forms.emplace_back("::1");
    for (const std::string& form : forms) {
      SCOPED_TRACE(form);
      const RawReply reply =
          raw_http(form, port, http_request("GET", "/favicon.ico", {{"Host", local_host(port)}}));
      EXPECT_EQ(reply.status, 204);
    }
    EXPECT_EQ(server.handler()->refusals(), std::vector<SigninRefusal>{});
    co_return;
  });
}

TEST_F(BrowserSigninHandlerTest, ARecordWithTheStateReachesTheSignInUnchangedButForTheState) {
  with_server([&](LocalAuthServer& server, aio::Future<json::Json> future) -> aio::Awaitable<void> {
    json::Json record = page_record();
    record["email"] = nullptr;
    record["extra"] = {1, 2};
    const RawReply reply = post_record(server.server_port(), record, kState);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"status": "success"})");
    EXPECT_THAT(reply.headers, HasSubstr("Content-Type: application/json"));
    const json::Json received = co_await record_of(future);
    EXPECT_EQ(received, record);

    // A second record is answered the same way and changes nothing.
    json::Json other = page_record();
    other["user_id"] = "someone-else";
    EXPECT_EQ(post_record(server.server_port(), other, kState).status, 200);
    const json::Json kept = co_await record_of(future);
    EXPECT_EQ(kept, record);
  });
  const std::vector<std::string> lines = log_.lines();
  EXPECT_THAT(lines, Contains("DEBUG Received auth data from browser: ['user_id', 'email', "
                              "'id_token', 'refresh_token', 'extra']"));
  EXPECT_THAT(lines, Contains("WARNING Future was already done when POST callback received."));
}

TEST_F(BrowserSigninHandlerTest, AnIncompleteRecordIsDeliveredWithAWarning) {
  with_server([&](LocalAuthServer& server, aio::Future<json::Json> future) -> aio::Awaitable<void> {
    const json::Json record = {{"user_id", kUserId}};
    EXPECT_EQ(post_record(server.server_port(), record, kState).status, 200);
    const json::Json received = co_await record_of(future);
    EXPECT_EQ(received, record);
  });
  EXPECT_THAT(log_.lines(),
              Contains("WARNING Warning: Received incomplete auth data structure from browser. "
                       "Missing one of 'user_id', 'email', 'id_token'."));
}

TEST_F(BrowserSigninHandlerTest, RefusedPostsLeaveTheSignInWaiting) {
  struct Case {
    const char* why;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // Host added unless given
    std::string body;
    int status;
    std::string answer;
  };
  const auto error = [](const char* message) {
    return std::string(R"({"status": "error", "message": ")") + message + "\"}";
  };
  const std::string good = json::Json{{"user_id", "u"}, {"state", kState}}.dump();
  const std::string big = json::Json{{"state", kState}, {"pad", std::string(70000, 'x')}}.dump();
  const auto json_headers = [](const std::string& body) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}};
  };
  const std::string wrong_state = json::Json{{"user_id", "u"}, {"state", "0000"}}.dump();
  const std::string no_state = json::Json{{"user_id", "u"}}.dump();
  const std::string bad_utf8 = "{\"user_id\": \"\xff\"}";
  std::ostringstream chunked_body;
  chunked_body << std::hex << good.size() << "\r\n" << good << "\r\n0\r\n\r\n";
  const std::string chunked = chunked_body.str();

  with_server([&](LocalAuthServer& server, aio::Future<json::Json> future) -> aio::Awaitable<void> {
    const int port = server.server_port();
    // The page's own Host and Origin, as a browser sends them.
    auto with_host = [&](std::vector<std::pair<std::string, std::string>> headers,
                         std::string host) {
      headers.insert(headers.begin(), {"Origin", "http://" + local_host(port)});
      headers.insert(headers.begin(), {"Host", std::move(host)});
      return headers;
    };
    const std::vector<Case> cases = {
        {"wrong state", "/callback", json_headers(wrong_state), wrong_state, 403,
         error("Invalid sign-in state")},
        {"no state", "/callback", json_headers(no_state), no_state, 403,
         error("Invalid sign-in state")},
        {"foreign host", "/callback",
         with_host(json_headers(good), "evil.example:" + std::to_string(port)), good, 403,
         error("Forbidden host")},
        {"form body",
         "/callback",
         {{"Content-Type", "application/x-www-form-urlencoded"},
          {"Content-Length", std::to_string(good.size())}},
         good,
         415,
         error("Content-Type must be application/json")},
        {"chunked, no length",
         "/callback",
         {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}},
         chunked,
         411,
         error("Content-Length required")},
        {"too large", "/callback", json_headers(big), big, 413, ""},
        {"not JSON", "/callback", json_headers("{oops"), "{oops", 400,
         error("Invalid JSON format")},
        {"empty body", "/callback", json_headers(""), "", 400, error("Invalid JSON format")},
        {"not UTF-8", "/callback", json_headers(bad_utf8), bad_utf8, 400,
         error("Invalid JSON format")},
        {"an array", "/callback", json_headers("[1]"), "[1]", 500,
         error("the sign-in record is not a JSON object")},
        {"other path", "/callback/", json_headers(good), good, 404, "File not found: /callback/"},
        {"query", "/callback?x=1", json_headers(good), good, 404, "File not found: /callback?x=1"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      const bool has_host = !c.headers.empty() && c.headers.front().first == "Host";
      const auto headers = has_host ? c.headers : with_host(c.headers, local_host(port));
      const RawReply reply =
          raw_http("127.0.0.1", port, http_request("POST", c.target, headers, c.body));
      EXPECT_EQ(reply.status, c.status);
      if (!c.answer.empty()) {
        EXPECT_EQ(reply.body, c.answer);
      }
    }
    // Only now does a record with the state arrive, and it is the one the sign-in gets.
    const json::Json record = page_record();
    EXPECT_EQ(post_record(port, record, kState).status, 200);
    const json::Json received = co_await record_of(future);
    EXPECT_EQ(received, record);
  });
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("ERROR Error decoding JSON from POST data: "
                                               "invalid JSON: ")));
}

TEST_F(BrowserSigninHandlerTest, ARecordIsTakenOnlyFromThePagesOwnOrigin) {
  with_server([&](LocalAuthServer& server, aio::Future<json::Json> future) -> aio::Awaitable<void> {
    const int port = server.server_port();
    const std::string p = std::to_string(port);
    json::Json forged = page_record();
    forged["user_id"] = "someone-else";
    forged["state"] = kState;  // read from the page by whoever posts
    const std::string forged_body = forged.dump();
    const std::optional<std::string> refused[] = {
        std::nullopt,
        "https://evil.example",
        "http://evil.example:" + p,
        "null",
        "http://localhost:1",
        "https://localhost:" + p,
        "http://localhost:" + p + "/",
        "http://localhost",
        "http://LOCALHOST:" + p,
        "http://localhost:" + p + ", https://evil.example",
    };
    for (const std::optional<std::string>& origin : refused) {
      SCOPED_TRACE(origin.value_or("(no Origin)"));
      std::vector<std::pair<std::string, std::string>> headers = {
          {"Host", local_host(port)},
          {"Content-Type", "application/json"},
          {"Content-Length", std::to_string(forged_body.size())}};
      if (origin) headers.emplace_back("Origin", *origin);
      const RawReply reply =
          raw_http("127.0.0.1", port, http_request("POST", "/callback", headers, forged_body));
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, R"({"status": "error", "message": "Forbidden origin"})");
    }
    // The page at each of the server's names is its own origin.
    const json::Json record = page_record();
    EXPECT_EQ(post_record(port, record, kState).status, 200);
    for (const std::string& name : {"127.0.0.1:" + p, "[::1]:" + p}) {
      json::Json again = record;
      again["state"] = kState;
      const std::string body = again.dump();
      const RawReply reply =
          raw_http("127.0.0.1", port,
                   http_request("POST", "/callback",
                                {{"Host", name},
                                 {"Origin", "http://" + name},
                                 {"Content-Type", "application/json"},
                                 {"Content-Length", std::to_string(body.size())}},
                                body));
      EXPECT_EQ(reply.status, 200) << name;
    }
    const json::Json received = co_await record_of(future);
    EXPECT_EQ(received, record);
  });
  EXPECT_THAT(log_.lines(), Contains("WARNING Refused a sign-in record from another origin."));
}

TEST(SigninStateTest, EachSignInHasItsOwnStateOf256Bits) {
  const std::string first = new_signin_state();
  const std::string second = new_signin_state();
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace vilmep
