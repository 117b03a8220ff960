// Analytics events reach the backend's "analytics" function sealed, in the background, and never
// delay or fail their caller.
#include "vilmep/account/analytics.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/account/firebase_settings.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/co_assert.hpp"
#include "tests/support/eventually.hpp"

namespace vilmep {
namespace {

using namespace std::chrono_literals;
using test_support::Json;
using test_support::StandinReply;
using ::testing::StartsWith;

class AnalyticsTest : public testing::BackendTest {
 protected:
  // Records the event(s) of `track` on a loop, waits for the sends and answers the opened
  // records, in the order they arrived.
  std::vector<Json> sent_by(const std::function<void()>& track) {
    standin().clear_requests();
    run([](std::function<void()> fn) -> aio::Awaitable<void> {
      fn();
      co_await testing::drain_background_tasks();
    }(track));
    std::vector<Json> records;
    for (const test_support::StandinRequest& r : standin().requests_for("analytics"))
      records.push_back(r.json());
    return records;
  }

  Json record(const char* name, Json params, std::optional<std::string> user_id) {
    Json r{{"measurement_id", ga_measurement_id()},
           {"client_id", "vilmep_console"},
           {"events", Json::array({Json{{"name", name}, {"params", std::move(params)}}})}};
    if (user_id) r["user_id"] = *user_id;
    return r;
  }
};

TEST_F(AnalyticsTest, StartupArrivesSealedWithoutAUserId) {
  const std::vector<Json> records = sent_by([] { track_startup(); });
  ASSERT_EQ(records.size(), 1u);
  const test_support::StandinRequest r = standin().requests_for("analytics").at(0);
  EXPECT_EQ(r.opened_body,
            R"({"measurement_id":")" + ga_measurement_id() +
                R"(","client_id":"vilmep_console","events":[{"name":"vm_startup","params":{}}]})");
  EXPECT_EQ(r.header("Authorization"), std::nullopt);
  EXPECT_EQ(r.header("X-Vilmep-Encrypted"), "true");
}

TEST_F(AnalyticsTest, EachEventHasItsNameParametersAndUser) {
  const std::optional<std::string> uid = "uid-1";
  const std::optional<std::string> none;
  struct Case {
    std::function<void()> track;
    Json expected;
  };
  const std::vector<Case> cases = {
      {[&] { track_command("/add-funds", uid); }, record("vm_cmd_add_funds", Json::object(), uid)},
      {[&] { track_command("/", none); }, record("vm_cmd_", Json::object(), none)},
      {[&] { track_login_success(std::string()); }, record("vm_login_success", Json::object(), "")},
      {[&] { track_login_failure("timeout"); },
       record("vm_login_fail", Json{{"reason", "timeout"}}, none)},
      {[&] { track_add_funds_success(uid, 20); },
       record("vm_add_funds_success", Json{{"amount", 20}}, uid)},
      {[&] { track_add_funds_failure(uid, nullptr, std::nullopt); },
       record("vm_add_funds_fail", Json{{"amount", nullptr}, {"reason", nullptr}}, uid)},
      {[&] { track_auto_topup_success(uid, nullptr); },
       record("vm_auto_top_up_success", Json::object(), uid)},
      {[&] { track_auto_topup_success(uid, 10.5); },
       record("vm_auto_top_up_success", Json{{"amount", 10.5}}, uid)},
      {[&] { track_auto_topup_failure(uid, nullptr, std::nullopt); },
       record("vm_auto_top_up_failure", Json::object(), uid)},
      {[&] { track_auto_topup_failure(uid, nullptr, "card declined"); },
       record("vm_auto_top_up_failure", Json{{"reason", "card declined"}}, uid)},
      {[&] { track_auto_topup_failure(uid, 10, "card declined"); },
       record("vm_auto_top_up_failure", Json{{"amount", 10}, {"reason", "card declined"}}, uid)},
      {[&] { track_payment_details_success(uid); },
       record("vm_payment_details_success", Json::object(), uid)},
      {[&] { track_payment_details_failure(uid, "no card"); },
       record("vm_payment_details_fail", Json{{"reason", "no card"}}, uid)},
      {[&] { track_feedback_success(uid); }, record("vm_feedback_success", Json::object(), uid)},
      {[&] { track_feedback_failure("empty"); },
       record("vm_feedback_fail", Json{{"reason", "empty"}}, none)},
      {[&] { track_init_success(uid); }, record("vm_init_success", Json::object(), uid)},
      {[&] { track_init_failure(uid, "x"); }, record("vm_init_fail", Json{{"reason", "x"}}, uid)},
      {[&] { track_goal_success(uid); }, record("vm_goal_success", Json::object(), uid)},
      {[&] { track_goal_failure(uid, "y"); }, record("vm_goal_fail", Json{{"reason", "y"}}, uid)},
      {[&] { track_low_balance(uid); }, record("vm_low_balance", Json::object(), uid)},
      {[&] { track_model_failover(uid, "gpt-5", "openai", 2); },
       record("vm_model_failover",
              Json{{"model_name", "gpt-5"}, {"model_family", "openai"}, {"fail_count", 2}}, uid)},
      {[&] { track_all_models_fail(uid); }, record("vm_all_models_fail", Json::object(), uid)},
      {[&] { track_llm_stats(uid, 1200, 300, 4.256, "gemini-3-pro", "gemini"); },
       record("vm_llm_stats",
              Json{{"input_tokens", 1200},
                   {"output_tokens", 300},
                   {"duration", 4.256},
                   {"model_name", "gemini-3-pro"},
                   {"llm_family", "gemini"}},
              uid)},
      {[&] { track_llm_stats(uid, nullptr, nullptr, 2, std::nullopt, "OPENAI"); },
       record("vm_llm_stats",
              Json{{"input_tokens", nullptr},
                   {"output_tokens", nullptr},
                   {"duration", 2},
                   {"model_name", nullptr},
                   {"llm_family", "OPENAI"}},
              uid)},
  };
  for (const Case& c : cases) {
    const std::vector<Json> records = sent_by(c.track);
    ASSERT_EQ(records.size(), 1u) << c.expected.dump();
    EXPECT_EQ(records[0], c.expected);
    EXPECT_EQ(records[0].dump(), c.expected.dump());  // key order too
  }
}

TEST_F(AnalyticsTest, TheDevRateIsSentAsAFloatWithTwoDecimals) {
  const std::optional<std::string> uid = "uid-1";
  struct Case {
    Json value;
    std::optional<std::string> sent;  // the "dev_rate" as it arrives; none: nothing sent
  };
  const std::vector<Case> cases = {
      {85.456, "85.46"},       {" 85.456 ", "85.46"}, {120, "120.0"},
      {"1e2", "100.0"},        {0.125, "0.12"},       {"abc", std::nullopt},
      {nullptr, std::nullopt}, {"nan", std::nullopt}, {true, std::nullopt},
  };
  for (const Case& c : cases) {
    sent_by([&] { track_dev_rate_update(uid, c.value); });
    const std::vector<test_support::StandinRequest> seen = standin().requests_for("analytics");
    if (!c.sent) {
      EXPECT_TRUE(seen.empty()) << c.value.dump();
      continue;
    }
    ASSERT_EQ(seen.size(), 1u) << c.value.dump();
    EXPECT_THAT(*seen[0].opened_body,
                ::testing::HasSubstr(R"("params":{"dev_rate":)" + *c.sent + "}"))
        << c.value.dump();
  }
}

TEST(SanitiseCommand, KeepsLowerCaseLettersDigitsAndUnderscores) {
  const std::pair<const char*, const char*> cases[] = {
      {"/add-funds", "add_funds"},
      {"/payment-details", "payment_details"},
      {"//goal", "goal"},
      {"/dev rate!", "devrate"},
      {"/Goal", "oal"},
      {"/", ""},
      {"goal/x", "goalx"},
      {"/caf\xC3\xA9", "caf"},
  };
  for (const auto& [command, expected] : cases)
    EXPECT_EQ(sanitise_command(command), expected) << command;
}

aio::Awaitable<void> track_and_measure(std::chrono::steady_clock::duration& took,
                                       std::size_t& pending) {
  const auto start = std::chrono::steady_clock::now();
  track_login_success("uid-1");
  took = std::chrono::steady_clock::now() - start;
  pending = get_state().background_tasks.size();
  co_await testing::drain_background_tasks();
}

TEST_F(AnalyticsTest, WithTheBackendDownTheCallerGoesOnAndOneWarningIsLogged) {
  backend_.env().set("VILMEP_FUNCTIONS_BASE_URL", testing::refused_url());
  std::chrono::steady_clock::duration took{};
  std::size_t pending = 0;
  run(track_and_measure(took, pending));
  EXPECT_LT(took, 50ms);
  EXPECT_EQ(pending, 1u);  // the send is kept by the session until it ends

  const std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"(INFO Sending analytics event 'vm_login_success' with payload: {"measurement_id": ")" +
          ga_measurement_id() +
          R"(", "client_id": "vilmep_console", "events": [{"name": "vm_login_success", "params": {}}], "user_id": "uid-1"})");
  EXPECT_THAT(lines[1], StartsWith("WARNING Failed to send analytics event 'vm_login_success': "));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("connect"));
}

TEST_F(AnalyticsTest, ARefusalIsOneWarningAndASuccessStatusIsNone) {
  standin().script("analytics", StandinReply::json(500, Json{{"error", "down"}}));
  standin().script("analytics", StandinReply::json(200, Json{{"success", false}}));
  sent_by([] { track_goal_success("uid-1"); });
  sent_by([] { track_goal_success("uid-1"); });
  std::vector<std::string> warnings;
  for (const std::string& line : log_.lines()) {
    if (line.starts_with("WARNING")) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0],
              StartsWith("WARNING Failed to send analytics event 'vm_goal_success': "));
  EXPECT_THAT(warnings[0], ::testing::HasSubstr("500"));
}

aio::Awaitable<void> cancel_pending_sends(const test_support::BackendStandin& standin) {
  track_startup();
  track_low_balance("uid-1");
  // Both sends are waiting for the slow backend.
  CO_ASSERT_TRUE(co_await test_support::co_eventually(
      [&standin] { return standin.requests_for("analytics").size() == 2; }));
  aio::TaskSet& sends = get_state().background_tasks;
  EXPECT_EQ(sends.size(), 2u);
  sends.cancel_all();
  co_await testing::drain_background_tasks();
}

TEST_F(AnalyticsTest, ShutdownCancelsPendingSendsSilently) {
  StandinReply slow = StandinReply::json(200, Json::object());
  slow.delay = 10s;
  standin().set_default("analytics", slow);
  const auto start = std::chrono::steady_clock::now();
  run(cancel_pending_sends(standin()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (const std::string& line : log_.lines())
    EXPECT_THAT(line, StartsWith("INFO Sending analytics event")) << line;
}

}  // namespace
}  // namespace vilmep
