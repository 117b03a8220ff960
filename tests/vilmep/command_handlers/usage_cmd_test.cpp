// /usage against the backend stand-in.
#include "vilmep/command_handlers/usage_cmd.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vilmep/billing/billing_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::usage_cmd;
using ::testing::Contains;
using ::testing::IsEmpty;

class UsageCmd : public BillingTest {
 protected:
  // Round inputs give easily checked output: 1234567 tokens print as 1,234.57k, and 2.5 hours at a
  // dev_rate of 100 print as 2h 30m and $250.00.
  UsageCmd() {
    sign_in(std::chrono::hours(1));
    UsageState& usage = session().usage;
    usage.input_tokens = 1234567;
    usage.output_tokens = 12500;
    usage.session_cost = 1234.5;
    usage.total_dev_time = 2.5;
    session().project.project_config = json::parse(R"({"dev_rate": 100})");
  }
  void run_command() { run(usage_cmd(session_.command_context())); }
};

// Compares the whole output at once, so the order of the lines, their styles and the thousands
// separators are all pinned.
TEST_F(UsageCmd, ShowsTotalsSavingsAndBalance) {
  put_billing(12.5, /*card=*/false);
  run_command();
  EXPECT_EQ(
      app_.printed,
      (std::vector<Printed>{
          {"\nSession Stats:", "bold"},
          {"  Input tokens: 1,234.57k", "default"},
          {"  Output tokens: 12.50k", "default"},
          {"  Cost: $1,234.50", "default"},
          {"\nEst. Savings:", "bold"},
          {"  Developer time: 2h 30m", "default"},
          styled(
              {{"  Developer cost: ", "white"}, {"$250.00", "bold green"}, {" @ $100/h", "white"}}),
          styled({{"\nCurrent Balance: "}, {"$12.50", "green"}}),
      }));
  // The prompt is disabled once with its message and enabled once afterwards, with nothing else
  // called on the app.
  EXPECT_EQ(app_.calls,
            (std::vector<Call>{{"disable_input", "Getting usage data"}, {"enable_input", ""}}));
}

// Balances sit on both sides of each limit: above 5 is green, above 2 up to and including 5 is
// yellow, and 2 or less, negatives included, is red.
TEST_F(UsageCmd, BalanceColoursAndRates) {
  struct Case {
    double balance;
    StyledSegment shown;
  };
  const std::vector<Case> cases = {
      {5.01, {"$5.01", "green"}}, {5.0, {"$5.00", "yellow"}}, {2.01, {"$2.01", "yellow"}},
      {2.0, {"$2.00", "red"}},    {-1.5, {"$-1.50", "red"}},  {1234.5, {"$1,234.50", "green"}},
  };
  for (const Case& c : cases) {
    put_billing(c.balance, /*card=*/false);
    // The fake app keeps adding to its list, so it must be emptied for the size and index checks
    // below to refer to this run alone.
    app_.printed.clear();
    run_command();
    ASSERT_EQ(app_.printed.size(), 8u);
    EXPECT_EQ(app_.printed[7].segments[1], c.shown) << c.balance;
  }

  session().project.project_config = json::parse(R"({"dev_rate": 87.5})");
  // Zero usage still prints every line, so the indexes stay the same and the token count reads
  // 0.00k.
  session().usage = UsageState{};
  app_.printed.clear();
  run_command();
  EXPECT_EQ(app_.printed[1].text, "  Input tokens: 0.00k");
  EXPECT_EQ(app_.printed[6].segments[2].text, " @ $87.50/h");
  // A whole rate drops its decimals even when the JSON holds a floating-point 100.0, while 87.5
  // above is shown as 87.50.
  session().project.project_config = json::parse(R"({"dev_rate": 100.0})");
  app_.printed.clear();
  run_command();
  EXPECT_EQ(app_.printed[6].segments[2].text, " @ $100/h");
}

// No billing record is put in place, so only the balance segment changes; the other seven entries
// are still printed and the prompt is enabled again.
TEST_F(UsageCmd, WithoutABalanceTheRestIsStillShown) {
  run_command();
  ASSERT_EQ(app_.printed.size(), 8u);
  EXPECT_EQ(app_.printed[7], styled({{"\nCurrent Balance: "}, {"(unavailable)", "red"}}));
  EXPECT_THAT(log_.lines(), Contains("WARNING Could not display balance for user uid-1 in /usage "
                                     "command as retrieval failed."));
  EXPECT_EQ(app_.calls.back(), (Call{"enable_input", ""}));
}

TEST_F(UsageCmd, CancellingHandsThePromptBack) {
  test_support::StandinReply slow = test_support::StandinReply::json(200, json::Json::object());
  // The delay keeps the billing reply pending, so the command is still waiting when it is
  // cancelled.
  slow.delay = std::chrono::seconds(5);
  standin().script(test_support::BackendStandin::kFirestore, slow);
  run_and_cancel(usage_cmd(session_.command_context()), test_support::BackendStandin::kFirestore);
  EXPECT_THAT(app_.printed, IsEmpty());
  EXPECT_EQ(app_.calls,
            (std::vector<Call>{{"disable_input", "Getting usage data"}, {"enable_input", ""}}));
}

}  // namespace
}  // namespace vilmep::testing
