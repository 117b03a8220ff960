// The backend stand-in speaks the protocols the program uses: sealed function bodies, scripted
// replies, token refresh, account operations, Firestore documents and the version documents.
#include "tests/support/backend_standin.hpp"

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sodium.hpp"
#include "base/http/client.hpp"
#include "base/http/url.hpp"

#include "tests/support/eventually.hpp"

namespace {

using test_support::BackendStandin;
using test_support::Json;
using test_support::StandinReply;

// Each call drives a loop and a client of its own to the end, so the tests stay plain synchronous
// code and share no client between requests. The request is a coroutine parameter rather than a
// capture: a parameter lives in the coroutine's frame and does not depend on the lambda object
// staying alive.
http::Response call(http::Request req) {
  return aio::run([](http::Request r) -> aio::Awaitable<http::Response> {
    // Bounds the wait for a silent server. It must stay above the 3 seconds that
    // StoppingCutsAScriptedDelayShort allows, or the client's own timeout could make that test
    // pass.
    http::Client client({.read_timeout = std::chrono::seconds(10)});
    co_return co_await client.send(std::move(r));
  }(std::move(req)));
}

Json json_of(const http::Response& r) {
  return Json::parse(r.body);
}

class StandinTest : public ::testing::Test {
 protected:
  StandinTest()
      : keys_(crypto::box_keypair()),
        standin_({.auth_key = "client-auth-key",
                  .api_key = "web-api-key",
                  .project_id = "proj",
                  .sealed_box_keys = keys_}) {
    standin_.add_account({"uid-1", "ann@example.com", "pw-1", "refresh-1"});
  }

  http::Request function_call(const std::string& function, const std::string& payload,
                              const std::string& id_token = "") {
    // Every function call starts out as a POST; the refusal test turns one into a GET afterwards.
    http::Request req{.method = http::Method::kPost, .url = standin_.function_url(function)};
    // The auth key has to stay the first header: the refusal test changes and erases it by
    // position.
    req.headers = {{"X-Vilmep-Auth-Key", "client-auth-key"}, {"X-Vilmep-Encrypted", "true"}};
    // An empty token leaves the Authorization header out altogether instead of sending a bare
    // "Bearer ".
    if (!id_token.empty()) req.headers.push_back({"Authorization", "Bearer " + id_token});
    req.body = crypto::base64_encode(crypto::sealed_box_seal(keys_.public_key, payload));
    return req;
  }

  // The path is appended as it stands, so the caller percent-encodes it and may add a query, as in
  // "feedback?documentId=f1".
  http::Request firestore(http::Method method, const std::string& path_and_query,
                          const std::string& id_token, std::optional<Json> fields = {}) {
    http::Request req{.method = method,
                      .url = standin_.firestore_base_url() + "/" + path_and_query};
    req.headers = {{"Authorization", "Bearer " + id_token}};
    // Without fields the request has neither body nor Content-Type, which is what the GET and
    // DELETE calls use. With them the body wraps the fields once: {"fields": {"email": ...}}.
    if (fields) {
      req.headers.push_back({"Content-Type", "application/json"});
      req.body = Json{{"fields", *fields}}.dump();
    }
    return req;
  }

  // Issues a token on every call, good for an hour, so it cannot expire while a test runs.
  std::string token() { return standin_.issue_id_token("uid-1", std::time(nullptr) + 3600); }

  crypto::BoxKeyPair keys_;
  BackendStandin standin_;
};

TEST_F(StandinTest, AFunctionCallIsOpenedAndRecorded) {
  http::Response r = call(function_call("analytics", R"({"client_id":"vilmep_console"})", "tok"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["success"], true);
  // Requests are looked up by the bare function name, although the recorded path carries the
  // versioned prefix.
  std::vector<test_support::StandinRequest> seen = standin_.requests_for("analytics");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/v1_19_analytics");
  EXPECT_EQ(seen[0].opened_body, R"({"client_id":"vilmep_console"})");
  EXPECT_EQ(seen[0].json(), Json({{"client_id", "vilmep_console"}}));
  // Sent as "Authorization" and found in lower case, so the lookup ignores case.
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok");
  // function_call() sets no Content-Type. A missing header reads as nullopt, not as an empty
  // string.
  EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
}

// Every case starts from a valid request and departs from it in one respect, so the status can be
// put down to that alone.
TEST_F(StandinTest, AFunctionCallWithWrongCredentialsOrBodyIsRefused) {
  struct Case {
    const char* why;
    http::Request request;
    int status;
  };
  http::Request wrong_key = function_call("analytics", "{}");
  wrong_key.headers[0].value = "other";
  http::Request no_key = function_call("analytics", "{}");
  no_key.headers.erase(no_key.headers.begin());
  http::Request other_box = function_call("analytics", "{}");
  // The body is well-formed base64 and a proper sealed box, but for a throwaway key pair, so only
  // the opening fails.
  other_box.body =
      crypto::base64_encode(crypto::sealed_box_seal(crypto::box_keypair().public_key, "{}"));
  http::Request not_base64 = function_call("analytics", "{}");
  // Braces are outside the base64 alphabet, so decoding fails before any opening is tried.
  not_base64.body = "{}";
  http::Request get = function_call("analytics", "{}");
  get.method = http::Method::kGet;
  get.body.reset();
  const std::vector<Case> cases = {
      {"wrong auth key", wrong_key, 401},
      {"no auth key", no_key, 401},
      {"sealed for another key", other_box, 400},
      {"not base64", not_base64, 400},
      {"not a POST", get, 405},
      {"unscripted function", function_call("take_payment", "{}"), 404},
  };
  // Several cases share a status, so the reason is printed to tell which one failed.
  for (const Case& c : cases)
    EXPECT_EQ(call(c.request).status, c.status) << c.why;
}

// Two scripted replies and a default are set, then four calls made: they answer 402, 200, 500 and
// 500. Each scripted reply is used up by one call, while the default can be given again and again.
TEST_F(StandinTest, ScriptedRepliesComeFirstInOrderThenTheDefault) {
  standin_.script("take_payment", StandinReply::json(402, Json{{"success", false},
                                                               {"payload", Json::object()},
                                                               {"response_code", 402}}));
  // Labelled as JSON but not parseable, to show that a scripted body goes out unchanged, for tests
  // of how callers take a broken reply.
  standin_.script("take_payment", StandinReply::text(200, "not json {", "application/json"));
  standin_.set_default("take_payment", StandinReply::json(500, Json{{"error", "down"}}));
  http::Response first = call(function_call("take_payment", R"({"amount":10})"));
  EXPECT_EQ(first.status, 402);
  EXPECT_EQ(json_of(first)["response_code"], 402);
  http::Response second = call(function_call("take_payment", "{}"));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "not json {");
  EXPECT_EQ(call(function_call("take_payment", "{}")).status, 500);
  EXPECT_EQ(call(function_call("take_payment", "{}")).status, 500);
  // Requests are kept in order of arrival, so index 0 is the call that sent the amount, whatever
  // reply it got.
  EXPECT_EQ(standin_.requests_for("take_payment")[0].json(), Json({{"amount", 10}}));
}

TEST_F(StandinTest, TheSecureTokenEndpointRefreshesKnownRefreshTokens) {
  // Key and refresh token are separate arguments so that each can be wrong while the other is
  // right. The key travels in the query, the token in the form body.
  auto refresh = [this](const std::string& key, const std::string& refresh_token) {
    http::Request req{.method = http::Method::kPost,
                      .url = standin_.secure_token_url() + "?key=" + key};
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body =
        http::form_encode({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
    return call(std::move(req));
  };
  http::Response ok = refresh("web-api-key", "refresh-1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json reply = json_of(ok);
  EXPECT_EQ(reply["user_id"], "uid-1");
  // The refresh token comes back unchanged; a refresh does not replace it.
  EXPECT_EQ(reply["refresh_token"], "refresh-1");
  std::string id_token = reply["id_token"];
  // A JSON Web Token whose claims carry the expiry.
  std::string claims = id_token.substr(id_token.find('.') + 1);
  // For a token "h.c.s" the step above leaves "c.s"; cutting at the next dot leaves "c", the
  // claims segment.
  claims = claims.substr(0, claims.find('.'));
  Json parsed = Json::parse(crypto::base64url_decode_unpadded(claims));
  // The 5 seconds of tolerance cover the clock moving on between the issue of the token and this
  // check.
  EXPECT_NEAR(parsed["exp"].get<double>(), std::time(nullptr) + 3600, 5);
  EXPECT_EQ(parsed["user_id"], "uid-1");
  EXPECT_EQ(standin_.requests_for(BackendStandin::kSecureToken)[0].query.count("key"), 1u);

  // A known refresh token does not help when the API key is wrong.
  EXPECT_EQ(refresh("wrong-key", "refresh-1").status, 400);
  http::Response rejected = refresh("web-api-key", "unknown");
  EXPECT_EQ(rejected.status, 400);
  EXPECT_EQ(json_of(rejected)["error"]["message"], "INVALID_REFRESH_TOKEN");
}

TEST_F(StandinTest, TheIdentityToolkitOperations) {
  // The operation follows a colon in the last path segment, as in "/v1/accounts:lookup", and the
  // API key goes in the query.
  auto post = [this](const std::string& op, const Json& body) {
    http::Request req{.method = http::Method::kPost,
                      .url = standin_.base_url() + "/v1/accounts:" + op + "?key=web-api-key"};
    req.headers = {{"Content-Type", "application/json"}};
    req.body = body.dump();
    return call(std::move(req));
  };
  http::Response lookup = post("lookup", {{"idToken", token()}});
  ASSERT_EQ(lookup.status, 200);
  EXPECT_EQ(json_of(lookup)["users"][0]["email"], "ann@example.com");
  EXPECT_EQ(post("lookup", {{"idToken", "forged"}}).status, 400);

  Json signin = {{"email", "ann@example.com"}, {"password", "pw-1"}, {"returnSecureToken", true}};
  http::Response in = post("signInWithPassword", signin);
  ASSERT_EQ(in.status, 200);
  EXPECT_EQ(json_of(in)["localId"], "uid-1");
  // Only the password changes, so the refusal cannot come from another field.
  signin["password"] = "wrong";
  EXPECT_EQ(post("signInWithPassword", signin).status, 400);

  http::Response up = post(
      "signUp", {{"email", "bo@example.com"}, {"password", "pw-2"}, {"returnSecureToken", true}});
  ASSERT_EQ(up.status, 200);
  std::string new_token = json_of(up)["idToken"];
  // The token from the sign-up works at once and leads to the new account, not to the one the
  // fixture added.
  EXPECT_EQ(json_of(post("lookup", {{"idToken", new_token}}))["users"][0]["email"],
            "bo@example.com");
  // The address is now taken, so a second sign-up is refused even with a different password.
  EXPECT_EQ(post("signUp", {{"email", "bo@example.com"}, {"password", "x"}}).status, 400);

  // A verification mail finds its account by ID token, a password reset by address; an address
  // without an account is refused.
  EXPECT_EQ(post("sendOobCode", {{"requestType", "VERIFY_EMAIL"}, {"idToken", new_token}}).status,
            200);
  EXPECT_EQ(
      post("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", "ann@example.com"}}).status,
      200);
  EXPECT_EQ(post("sendOobCode", {{"requestType", "PASSWORD_RESET"}, {"email", "x@y.z"}}).status,
            400);
}

TEST_F(StandinTest, FirestoreDocumentsNeedAValidIdToken) {
  // Puts the document straight into the store without a request, so the outcomes below depend on
  // the token alone.
  standin_.put_document("users/uid-1", {{"email", {{"stringValue", "ann@example.com"}}}});
  EXPECT_EQ(call(firestore(http::Method::kGet, "users/uid-1", "forged")).status, 401);
  // A genuinely issued token whose expiry lies one second in the past, as opposed to the forged
  // one above.
  std::string expired = standin_.issue_id_token("uid-1", std::time(nullptr) - 1);
  EXPECT_EQ(call(firestore(http::Method::kGet, "users/uid-1", expired)).status, 401);
  http::Response ok = call(firestore(http::Method::kGet, "users/uid-1", token()));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(json_of(ok)["fields"]["email"]["stringValue"], "ann@example.com");
  EXPECT_EQ(json_of(ok)["name"], "projects/proj/databases/(default)/documents/users/uid-1");
}

TEST_F(StandinTest, FirestoreCreateReadUpdateDelete) {
  std::string t = token();
  // The token is valid, so the 404 speaks for the missing document and not for the access check.
  http::Response missing = call(firestore(http::Method::kGet, "billing/uid-1", t));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(json_of(missing)["error"]["status"], "NOT_FOUND");

  Json fields = {{"email", {{"stringValue", "a"}}}, {"created_at", {{"timestampValue", "t"}}}};
  EXPECT_EQ(call(firestore(http::Method::kPost, "feedback?documentId=f1", t, fields)).status, 200);
  // Creating under an id that exists is a conflict and does not overwrite.
  EXPECT_EQ(call(firestore(http::Method::kPost, "feedback?documentId=f1", t, fields)).status, 409);
  http::Response generated = call(firestore(http::Method::kPost, "feedback", t, fields));
  ASSERT_EQ(generated.status, 200);
  std::string name = json_of(generated)["name"];
  EXPECT_EQ(name.substr(0, name.rfind('/')),
            "projects/proj/databases/(default)/documents/feedback");

  Json update = {{"email", {{"stringValue", "b"}}}, {"other", {{"integerValue", "1"}}}};
  http::Response patched = call(firestore(
      http::Method::kPatch,
      "feedback/f1?updateMask.fieldPaths=email&updateMask.fieldPaths=created_at", t, update));
  ASSERT_EQ(patched.status, 200);
  // "email" changed, "created_at" masked but absent: removed, "other" not masked: ignored.
  EXPECT_EQ(standin_.document_fields("feedback/f1"), Json({{"email", {{"stringValue", "b"}}}}));

  // Without a mask the write replaces the whole document, so "other", ignored by the PATCH, is now
  // stored.
  EXPECT_EQ(call(firestore(http::Method::kPut, "feedback/f1", t, update)).status, 200);
  EXPECT_EQ(standin_.document_fields("feedback/f1"), update);
  EXPECT_EQ(call(firestore(http::Method::kDelete, "feedback/f1", t)).status, 200);
  EXPECT_EQ(standin_.document_fields("feedback/f1"), std::nullopt);

  // Segments arrive percent-encoded and are stored decoded; the raw target is recorded as sent.
  EXPECT_EQ(call(firestore(http::Method::kPut, "users/a%20b", t, fields)).status, 200);
  EXPECT_TRUE(standin_.document_fields("users/a b").has_value());
  // back() is the latest request, the PUT just sent.
  EXPECT_EQ(standin_.requests_for(BackendStandin::kFirestore).back().target,
            "/v1/projects/proj/databases/(default)/documents/users/a%20b");
}

TEST_F(StandinTest, EnsureUserAccountSetsUpCompleteDocuments) {
  // The payload is empty: the account is taken from the ID token in the Authorization header.
  http::Response r = call(function_call("ensure_user_account", "{}", token()));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["success"], true);
  EXPECT_TRUE(json_of(r)["payload"].is_object());
  std::optional<Json> users = standin_.document_fields("users/uid-1");
  std::optional<Json> billing = standin_.document_fields("billing/uid-1");
  // Fatal, because both optionals are dereferenced below.
  ASSERT_TRUE(users && billing);
  EXPECT_EQ((*users)["user_id"]["stringValue"], "uid-1");
  EXPECT_EQ((*users)["email"]["stringValue"], "ann@example.com");
  EXPECT_TRUE((*users)["created_at"].contains("timestampValue"));
  // An integerValue travels as a JSON string and a doubleValue as a JSON number, so the two
  // balances are checked differently.
  EXPECT_EQ((*billing)["balance_musd"]["integerValue"], "0");
  EXPECT_TRUE((*billing)["balance"]["doubleValue"].is_number());
  EXPECT_EQ(call(function_call("ensure_user_account", "{}", "forged")).status, 401);
}

TEST_F(StandinTest, VersionDocumentsAndReadme) {
  standin_.set_package_version("1.2.3");
  standin_.set_version_lifecycle(
      {{"end-of-life", {{"version", "0.9"}}}, {"deprecated", {{"version", "1.0"}}}});
  standin_.set_readme("## Command Reference\n");
  EXPECT_EQ(json_of(call({.url = standin_.package_index_url()}))["info"]["version"], "1.2.3");
  EXPECT_EQ(json_of(call({.url = standin_.version_lifecycle_url()}))["deprecated"]["version"],
            "1.0");
  http::Response readme = call({.url = standin_.readme_url()});
  EXPECT_EQ(readme.body, "## Command Reference\n");
  // A scripted reply takes precedence over the version document set above.
  standin_.script(BackendStandin::kVersionLifecycle, StandinReply::text(404, "gone"));
  EXPECT_EQ(call({.url = standin_.version_lifecycle_url()}).status, 404);
}

TEST_F(StandinTest, StoppingCutsAScriptedDelayShort) {
  // An instance of its own, because it has to be destroyed in the middle of the test while the
  // fixture's lives to the end.
  auto standin = std::make_unique<BackendStandin>(
      test_support::StandinOptions{.auth_key = "k", .sealed_box_keys = crypto::box_keypair()});
  StandinReply slow = StandinReply::text(200, "late");
  // Far longer than the limit checked at the end, so a stop that waited out the delay would fail
  // the test.
  slow.delay = std::chrono::seconds(30);
  standin->script(BackendStandin::kReadme, slow);
  std::string url = standin->readme_url();
  std::thread caller([url] {
    try {
      call({.url = url});
    } catch (const http::Error&) {
      // A cut connection is as good as an answer: what matters is that the call ends.
    }
  });
  // The call has arrived and waits out its delay.
  EXPECT_TRUE(test_support::eventually(
      [&standin] { return standin->requests_for(BackendStandin::kReadme).size() == 1; }));
  // Measured only once the request has arrived, so a slow start of the thread does not count
  // against the limit.
  auto start = std::chrono::steady_clock::now();
  standin.reset();
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
