// Backend function calls and the ID token's upkeep, against the loopback stand-in.
#include "vilmep/account/firebase.hpp"

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sodium.hpp"
#include "base/http/error.hpp"

#include "tests/support/backend_test.hpp"

namespace vilmep {
namespace {

using namespace std::chrono_literals;
using test_support::Json;
using test_support::StandinReply;
using testing::BackendTest;
using ::testing::HasSubstr;
using testing::Printed;

class FirebaseTest : public BackendTest {};

// Parameters are taken by value and moved on, so the coroutine frame owns them. The call
// expression may end before the coroutine is run, and references to its temporaries would then
// dangle.
aio::Awaitable<json::Json> call_function(std::string name, json::Json payload,
                                         TriggerOptions options = {}) {
  co_return co_await trigger_function(std::move(name), std::move(payload), std::move(options));
}

// The message of the error `body` ends with, or "" when it succeeds.
template <class Error>
std::string failure_of(aio::Awaitable<json::Json> body) {
  // Catches just the error type asked for. An exception of another type passes through and fails
  // the test, so the template argument is part of what is being checked.
  try {
    aio::run(std::move(body));
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// Builds the three dot-separated parts of a token around the given claims. The signature part is a
// fixed text that signs nothing, which is enough because the expiry is read from the claims
// without checking it.
std::string token_with_claims(const std::string& claims_json) {
  return crypto::base64url_encode_unpadded(R"({"alg":"none"})") + "." +
         crypto::base64url_encode_unpadded(claims_json) + ".c2ln";
}

// A call without options: sealed, with the backend's key header, but without a bearer token and
// without a content type.
TEST_F(FirebaseTest, ASealedEmptyPayloadArrivesWithTheExactHeaders) {
  const json::Json reply = run(call_function("analytics", json::Json::object()));
  EXPECT_EQ(reply, Json::parse(R"({"success": true, "payload": {}, "response_code": 200})"));

  std::vector<test_support::StandinRequest> seen = standin().requests_for("analytics");
  ASSERT_EQ(seen.size(), 1u);
  const test_support::StandinRequest& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1_19_analytics");
  EXPECT_EQ(r.header("X-Vilmep-Auth-Key"), testing::StandinEnvironment::kAuthKey);
  EXPECT_EQ(r.header("X-Vilmep-Encrypted"), "true");
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
  EXPECT_EQ(r.header("Content-Type"), std::nullopt);
  // A sealed box adds 48 bytes, a 32-byte ephemeral public key and a 16-byte tag, so 2 bytes
  // become 50. Base64 turns each started group of 3 into 4 characters: 17 groups give 68.
  EXPECT_EQ(r.body.size(), 68u);  // base64 of the 2 JSON bytes sealed into 50
  EXPECT_EQ(r.opened_body, "{}");
}

// Two switches decide the Authorization header. use_auth_token says whether it is sent at all, and
// id_token, when present, replaces the session's token.
TEST_F(FirebaseTest, HeadersFollowTheTokenChoiceAndTheExtraHeaders) {
  sign_in(1h);
  struct Case {
    const char* why;
    TriggerOptions options;
    std::optional<std::string> authorization;
  };
  TriggerOptions session_token{.use_auth_token = true};
  TriggerOptions token_unused{.use_auth_token = false, .id_token = "given-token"};
  TriggerOptions given{.use_auth_token = true, .id_token = keep_secret("given-token")};
  // An empty string is still a given token. It must not fall back to the session's, so the header
  // has the scheme and nothing after it.
  TriggerOptions empty_given{.use_auth_token = true, .id_token = ""};
  const std::vector<Case> cases = {
      {"session token", session_token, "Bearer " + *session().auth.firebase_id_token},
      {"token given without use_auth_token", token_unused, std::nullopt},
      {"given token wins over the session's", given, "Bearer given-token"},
      {"empty given token", empty_given,
       "Bearer"},  // the blank after Bearer is trimmed on the wire
  };
  for (const Case& c : cases) {
    standin().clear_requests();
    standin().script("take_payment", StandinReply::json(200, Json{{"success", true}}));
    run(call_function("take_payment", json::Json::object(), c.options));
    std::vector<test_support::StandinRequest> seen = standin().requests_for("take_payment");
    ASSERT_EQ(seen.size(), 1u) << c.why;
    std::optional<std::string> authorization = seen[0].header("Authorization");
    // Cuts trailing blanks so that the empty-token case compares as "Bearer" whether or not the
    // blank survived. A header that is absent stays absent, which is what the second case expects.
    if (authorization) authorization->erase(authorization->find_last_not_of(' ') + 1);
    EXPECT_EQ(authorization, c.authorization) << c.why;
  }
  EXPECT_TRUE(standin().requests_for("secure_token").empty());  // the token had an hour left

  standin().clear_requests();
  standin().script("take_payment", StandinReply::json(200, Json::object()));
  TriggerOptions extra;
  // The second header differs from the built-in one in case alone. Header names ignore case, so it
  // must not add a contradicting value: the request still says "true" and its body is still
  // sealed.
  extra.additional_headers = {{"X-Extra", "1"}, {"x-vilmep-encrypted", "false"}};
  run(call_function("take_payment", json::Json::object(), extra));
  const test_support::StandinRequest r = standin().requests_for("take_payment").at(0);
  EXPECT_EQ(r.header("X-Extra"), "1");
  EXPECT_EQ(r.header("X-Vilmep-Encrypted"), "true");
  EXPECT_EQ(r.opened_body, "{}");

  // The key header behaves differently from the encryption marker: the caller's value takes
  // effect, which shows in the 401 the server answers.
  TriggerOptions other_key;
  other_key.additional_headers = {{"X-Vilmep-Auth-Key", "another-key"}};
  EXPECT_THAT(
      failure_of<http::StatusError>(call_function("take_payment", json::Json::object(), other_key)),
      HasSubstr("401"));
}

TEST_F(FirebaseTest, ThePlaintextIsCompactAsciiJson) {
  json::Json payload = json::Json::object();
  payload["name"] = "caf\xC3\xA9 \xE2\x98\x83";
  payload["list"] = {1, 2.5, true, nullptr};
  run(call_function("analytics", payload));
  EXPECT_EQ(standin().requests_for("analytics").at(0).opened_body,
            R"({"name":"caf\u00e9 \u2603","list":[1,2.5,true,null]})");

  TriggerOptions plain{.encrypt = false};
  run(call_function("analytics", payload, plain));
  // The log was not cleared after the sealed call, so the plain one is at index 1.
  const test_support::StandinRequest r = standin().requests_for("analytics").at(1);
  EXPECT_EQ(r.header("X-Vilmep-Encrypted"), std::nullopt);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"name":"caf\u00e9 \u2603","list":[1,2.5,true,null]})");
}

// The caller gets the status and the body of a failed call, so a reason in the payload stays
// available. A payment must also not be repeated by itself, hence the count of one at the end.
TEST_F(FirebaseTest, AnErrorStatusSurfacesWithStatusAndBody) {
  const Json body{
      {"success", false}, {"payload", {{"reason", "card declined"}}}, {"response_code", 402}};
  standin().script("take_payment", StandinReply::json(402, body));
  try {
    run(call_function("take_payment", json::Json::object()));
    ADD_FAILURE() << "no error";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.status(), 402);
    // Parsed before comparing, so the check does not depend on how the server spaces its JSON.
    EXPECT_EQ(json::parse(e.body()), body);
  }
  EXPECT_EQ(standin().requests_for("take_payment").size(), 1u);  // no second attempt
}

TEST_F(FirebaseTest, UnusableKeysFailBeforeAnyRequest) {
  struct Case {
    std::string key;
    std::string message;
  };
  // Keys of 31 and 33 bytes lie on either side of the required 32 and are valid base64, so they
  // fail on length. The third fails while decoding, and just the start of its message is fixed,
  // because the rest comes from the decoder.
  const Case cases[] = {
      {crypto::base64_encode(std::string(31, 'k')),
       "Failed to encrypt request payload: Invalid server public key length; expected 32 bytes"},
      {crypto::base64_encode(std::string(33, 'k')),
       "Failed to encrypt request payload: Invalid server public key length; expected 32 bytes"},
      {"not base64!", "Failed to encrypt request payload: "},
  };
  for (const Case& c : cases) {
    // The key is changed between calls in one process, so it must be read again for each request
    // and not kept from the first one.
    backend_.env().set("VILMEP_SEALED_BOX_SERVER_PUBLIC_KEY_B64", c.key);
    EXPECT_THAT(failure_of<std::runtime_error>(call_function("analytics", json::Json::object())),
                ::testing::StartsWith(c.message))
        << c.key;
  }
  EXPECT_TRUE(standin().requests().empty());
}

// The session has a refresh token but no ID token. That is treated as not signed in: the refresh
// token is not used to obtain one, and the call fails before anything is sent.
TEST_F(FirebaseTest, ASessionTokenAskedForButMissingFailsWithoutTraffic) {
  session().auth.firebase_refresh_token = kRefreshToken;
  TriggerOptions options{.use_auth_token = true};
  EXPECT_EQ(
      failure_of<std::runtime_error>(call_function("take_payment", json::Json::object(), options)),
      "Authentication token requested but not available.");
  EXPECT_TRUE(standin().requests().empty());
}

TEST_F(FirebaseTest, ASlowOrNonJsonReplyFails) {
  // The status is 200, so the failure has to come from parsing the body. It surfaces as a parse
  // error, not as a status error.
  standin().script("take_payment", StandinReply::text(200, "<html>oops</html>", "text/html"));
  EXPECT_THAT(failure_of<json::ParseError>(call_function("take_payment", json::Json::object())),
              HasSubstr("invalid JSON"));

  StandinReply slow = StandinReply::json(200, Json::object());
  // The reply takes 5 s against a limit of 200 ms, a gap wide enough that a slow machine does not
  // change the outcome.
  slow.delay = 5s;
  standin().script("take_payment", slow);
  TriggerOptions quick{.timeout = std::chrono::milliseconds(200)};
  try {
    run(call_function("take_payment", json::Json::object(), quick));
    ADD_FAILURE() << "no time-out";
  } catch (const http::Error& e) {
    EXPECT_EQ(e.kind(), http::ErrorKind::kTimeout);
  }
}

// Zero is the answer for whatever cannot be read, and no exception is thrown. As a time it lies
// far in the past, so callers that compare it with the clock see such a token as expired.
TEST(TokenExpiry, ReadsTheExpClaimOrZero) {
  struct Case {
    const char* why;
    std::string token;
    std::int64_t expiry;
  };
  const std::string good = token_with_claims(R"({"exp":1700000000})");
  // The claims are 15 bytes and encode to 20 characters, a multiple of 4, so no padding has to be
  // restored before decoding. With an A appended below there are 21, one more than a multiple of
  // 4, a length base64 cannot have.
  const std::string claims_of_16 = crypto::base64url_encode_unpadded(R"({"exp":1234567})");
  const std::vector<Case> cases = {
      {"integer", good, 1700000000},
      {"fraction dropped", token_with_claims(R"({"exp":1700000000.9})"), 1700000000},
      {"decimal text", token_with_claims(R"({"exp":" 1700000001 "})"), 1700000001},
      {"claims a multiple of 4 long", "h." + claims_of_16 + ".s", 1234567},
      {"two parts", good.substr(0, good.rfind('.')), 0},
      {"four parts", good + ".x", 0},
      {"claims 4k+1 long", "h." + claims_of_16 + "A.s", 0},
      {"no exp", token_with_claims(R"({"sub":"u"})"), 0},
      {"claims not a map", token_with_claims("[1700000000]"), 0},
      {"exp not a number", token_with_claims(R"({"exp":true})"), 0},
      {"exp text not a number", token_with_claims(R"({"exp":"soon"})"), 0},
      {"not base64", "h.@@@@.s", 0},
      {"not JSON", "h." + crypto::base64url_encode_unpadded("exp=1") + ".s", 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(get_token_expiry(c.token), c.expiry) << c.why;
}

// Pins both sides of the limit: with 300 seconds left the token is kept, with 299 it is replaced.
TEST_F(FirebaseTest, ATokenWith299SecondsLeftIsRefreshedOneWith300IsNot) {
  std::string kept;
  std::size_t refreshes = 0;
  // Expiry is stored in whole seconds. If the clock ticked between signing in and the check, 300
  // seconds would have become 299 and a refresh would be correct, so the block has to finish
  // within one second.
  ASSERT_TRUE(within_one_second([&] {
    // Counted inside the block, so that the comparison below covers the run that was in time and
    // not requests made before it.
    refreshes = standin().requests_for("secure_token").size();
    sign_in(300s);
    kept = *session().auth.firebase_id_token;
    run(ensure_valid_token());
  }));
  EXPECT_EQ(session().auth.firebase_id_token, kept);
  EXPECT_EQ(standin().requests_for("secure_token").size(), refreshes);
  standin().clear_requests();

  sign_in(299s);
  const std::string due = *session().auth.firebase_id_token;
  run(ensure_valid_token());
  const std::vector<test_support::StandinRequest> seen = standin().requests_for("secure_token");
  ASSERT_EQ(seen.size(), 1u);
  const std::string fresh = keep_secret(session().auth.firebase_id_token.value_or(""));
  EXPECT_NE(fresh, due);
  // A new token must have clearly more time left than the 300-second limit, or the next call would
  // refresh again.
  EXPECT_GE(get_token_expiry(fresh), std::time(nullptr) + 3000);
  // The refresh replaces the ID token and leaves the rest of the sign-in as it was, without
  // printing anything.
  EXPECT_EQ(session().auth.firebase_refresh_token, kRefreshToken);
  EXPECT_EQ(session().auth.user_id, kUserId);
  EXPECT_EQ(session().auth.user_email, kEmail);
  EXPECT_TRUE(app_.printed.empty());

  const test_support::StandinRequest& r = seen[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, std::string("/v1/token?key=") + testing::StandinEnvironment::kApiKey);
  EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
  // The token endpoint takes a form body, not JSON, and is given neither the backend's key header
  // nor a bearer token.
  EXPECT_EQ(r.body, std::string("grant_type=refresh_token&refresh_token=") + kRefreshToken);
  EXPECT_EQ(r.header("X-Vilmep-Auth-Key"), std::nullopt);
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
}

TEST_F(FirebaseTest, AnExpiredOrUnreadableTokenIsRefreshedBeforeAFunctionCall) {
  for (const std::string& stale : {id_token(-10s), std::string("not-a-token")}) {
    sign_in(1h);
    // Replaces the ID token alone. The refresh token from sign_in stays in place, which is what
    // makes the recovery possible. The unreadable text has expiry 0 and so takes the same path as
    // the expired token.
    session().auth.firebase_id_token = stale;
    standin().script("take_payment", StandinReply::json(200, Json::object()));
    TriggerOptions options{.use_auth_token = true};
    run(call_function("take_payment", json::Json::object(), options));
    const std::string fresh = keep_secret(session().auth.firebase_id_token.value_or(""));
    EXPECT_NE(fresh, stale);
    // The header must carry the token obtained by the refresh, so the token has to be read from
    // the session after the upkeep and not before. back() picks the call of this round, as the log
    // grows over both.
    EXPECT_EQ(standin().requests_for("take_payment").back().header("Authorization"),
              "Bearer " + fresh);
  }
  EXPECT_EQ(standin().requests_for("secure_token").size(), 2u);
}

// A refused refresh ends the session. The ID token, user id and refresh token are cleared, while
// the e-mail stays. The caller sees the same message as for a session without a token, and the
// function itself is not called.
TEST_F(FirebaseTest, AFailedRefreshPrintsTheRedLineAndSignsTheSessionOut) {
  sign_in(10s);
  standin().script(
      "secure_token",
      StandinReply::json(400, Json{{"error", {{"message", "INVALID_REFRESH_TOKEN"}}}}));
  TriggerOptions options{.use_auth_token = true};
  EXPECT_EQ(
      failure_of<std::runtime_error>(call_function("take_payment", json::Json::object(), options)),
      "Authentication token requested but not available.");
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nToken refresh failed. Please log in again.", "red"}}));
  EXPECT_EQ(session().auth.firebase_id_token, std::nullopt);
  EXPECT_EQ(session().auth.user_id, std::nullopt);
  EXPECT_EQ(session().auth.firebase_refresh_token, std::nullopt);
  EXPECT_EQ(session().auth.user_email, kEmail);
  EXPECT_TRUE(standin().requests_for("take_payment").empty());

  // With both tokens gone this must do nothing. A second attempt would send another request and
  // print the red line again.
  run(ensure_valid_token());  // nothing left to refresh
  EXPECT_EQ(standin().requests_for("secure_token").size(), 1u);
  EXPECT_EQ(app_.printed.size(), 1u);
}

// The token ran out a minute ago, but without a refresh token nothing can be done about it. It is
// neither cleared nor reported, and no request goes out.
TEST_F(FirebaseTest, AnIdTokenWithoutRefreshTokenIsLeftAlone) {
  sign_in(-60s);
  session().auth.firebase_refresh_token.reset();
  const std::optional<std::string> before = session().auth.firebase_id_token;
  run(ensure_valid_token());
  EXPECT_EQ(session().auth.firebase_id_token, before);
  EXPECT_TRUE(standin().requests().empty());
}

// All three tasks are started before any is awaited, so that they overlap. Awaiting them one after
// another would not test concurrent use. The limit of 10 s ends the wait if a task is stuck.
aio::Awaitable<void> ensure_three_times_at_once() {
  std::vector<aio::AnyTask> tasks;
  for (int i = 0; i < 3; ++i)
    tasks.push_back(aio::spawn(ensure_valid_token(), "ensure"));
  co_await aio::wait_all(tasks, std::chrono::seconds(10));
}

TEST_F(FirebaseTest, OneRefreshRunsAtATime) {
  sign_in(10s);
  StandinReply slow_failure = StandinReply::json(400, Json{{"error", "INVALID_REFRESH_TOKEN"}});
  // The delay keeps the first refresh under way while the other two tasks arrive. They have to
  // wait for it and then look at the session again: it has been signed out, so they find nothing
  // to refresh.
  slow_failure.delay = 200ms;
  standin().script("secure_token", slow_failure);
  run(ensure_three_times_at_once());
  EXPECT_EQ(standin().requests_for("secure_token").size(), 1u);
  EXPECT_EQ(app_.printed.size(), 1u);  // one red line, not three

  // Second round, this time with a refresh that succeeds. The waiting tasks now find a token with
  // enough time left and send nothing.
  sign_in(10s);
  app_.printed.clear();
  run(ensure_three_times_at_once());
  // The log still holds the request of the first round, so 2 means one for each round.
  EXPECT_EQ(standin().requests_for("secure_token").size(), 2u);
  keep_secret(session().auth.firebase_id_token.value_or(""));
  EXPECT_GE(get_token_expiry(session().auth.firebase_id_token.value_or("")),
            std::time(nullptr) + 3000);
  EXPECT_TRUE(app_.printed.empty());
}

// The plain endpoint call works from its argument, with no one signed in here, and hands back the
// reply as it came. A refused token raises a status error, without the printing and signing out
// that ensure_valid_token adds.
TEST_F(FirebaseTest, RefreshIdTokenAnswersTheEndpointsReply) {
  const json::Json reply = run(refresh_id_token(kRefreshToken));
  keep_secret(reply.at("id_token").get<std::string>());
  EXPECT_EQ(reply.at("refresh_token"), kRefreshToken);
  EXPECT_EQ(reply.at("user_id"), kUserId);
  EXPECT_THAT(failure_of<http::StatusError>(refresh_id_token("unknown-refresh-token")),
              HasSubstr("400"));
}

}  // namespace
}  // namespace vilmep
