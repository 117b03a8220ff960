// Secrets stay out of the logs: every flow that handles tokens runs with all log records
// captured, and the fixture greps them for the tokens, the refresh token and the client keys.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "vilmep/account/analytics.hpp"
#include "vilmep/account/firebase.hpp"

#include "tests/support/backend_test.hpp"

namespace vilmep {
namespace {

using namespace std::chrono_literals;
using test_support::Json;
using test_support::StandinReply;

class BackendLogs : public testing::BackendTest {};

aio::Awaitable<void> token_flows(std::string expired_token) {
  // A function call with the session's token that the backend refuses.
  TriggerOptions with_token{.use_auth_token = true};
  try {
    co_await trigger_function("take_payment", json::Json::object(), with_token);
  } catch (const std::exception&) {
  }
  // Account set-up (the documents are missing, so the backend sets them up), a lookup with an
  // expired token, an analytics event for the user and one that the backend refuses.
  co_await resolve_account_active_status(*get_state().auth.user_id,
                                         *get_state().auth.firebase_id_token);
  try {
    co_await get_auth_user_data(expired_token);
  } catch (const std::exception&) {
  }
  track_login_success(get_state().auth.user_id);
  track_goal_failure(get_state().auth.user_id, "tests failed");
  co_await testing::drain_background_tasks();
  // Finally a refresh that fails: the refresh token has been revoked.
  get_state().auth.firebase_id_token = expired_token;
  get_state().auth.firebase_refresh_token = "revoked-refresh-token";
  co_await ensure_valid_token();
}

TEST_F(BackendLogs, NoTokenOrKeyReachesALogLine) {
  keep_secret("revoked-refresh-token");
  sign_in(10s);
  run(ensure_valid_token());
  keep_secret(session().auth.firebase_id_token.value_or("no token"));
  standin().script("take_payment", StandinReply::json(401, Json{{"error", "unauthorised"}}));
  standin().script("analytics", StandinReply::json(200, Json{{"success", true}}));
  standin().script("analytics", StandinReply::json(500, Json{{"error", "down"}}));
  run(token_flows(id_token(-5s)));

  EXPECT_EQ(standin().requests_for("ensure_user_account").size(), 1u);
  EXPECT_EQ(standin().requests_for("secure_token").size(), 2u);
  EXPECT_EQ(app_.printed.back().text, "\nToken refresh failed. Please log in again.");
  EXPECT_GE(log_.lines().size(), 3u);  // two analytics lines and a warning at least
  // TearDown greps every captured line for the registered secrets.
}

}  // namespace
}  // namespace vilmep
