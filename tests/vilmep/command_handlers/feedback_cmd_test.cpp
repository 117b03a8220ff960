// /feedback against the Firestore and analytics stand-ins.
#include "vilmep/command_handlers/feedback_cmd.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text/utf8.hpp"

#include "vilmep/session/state.hpp"

#include "tests/support/cancel_once.hpp"
#include "tests/vilmep/billing/billing_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::feedback_cmd;
using ::testing::IsEmpty;

const Printed kPrompt = {"\nPlease enter your feedback (Ctrl+S or Ctrl+Enter to submit)",
                         "default"};

class FeedbackCmd : public BillingTest {
 protected:
  FeedbackCmd() { sign_in(std::chrono::hours(1)); }
  std::vector<test_support::StandinRequest> writes() {
    return standin().requests_for(test_support::BackendStandin::kFirestore);
  }
};

TEST_F(FeedbackCmd, StoresTheStrippedTextWithTheUserAndATimeStamp) {
  // Only the ends are stripped: the indentation before "Second line." is inside the text and must
  // be stored as typed.
  app_.inputs.push_back("  Great tool.\n  Second line.  \n");
  run_and_drain(feedback_cmd(session_.command_context()));

  EXPECT_EQ(
      app_.printed,
      (std::vector<Printed>{kPrompt, {"\nThank you! Your feedback has been recorded.", "green"}}));
  // The whole call list is compared, which fixes the order: the box is disabled only once the text
  // is in, and enabled again last.
  EXPECT_EQ(app_.calls, (std::vector<Call>{{"wait_for_input", ""},
                                           {"disable_input", "Submitting feedback"},
                                           {"enable_input", ""}}));
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  EXPECT_EQ(events(), (std::vector<std::string>{"vm_feedback_success"}));

  const std::vector<test_support::StandinRequest> sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/v1/projects/vilmep-test/databases/(default)/documents/feedback");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token());
  json::Json fields = sent[0].json()["fields"];
  // The time stamp changes with each run, so its shape is checked here and its value then replaced
  // by "T". The remaining document can then be compared as one string, field order included.
  const std::string created_at = fields["created_at"]["timestampValue"];
  EXPECT_TRUE(std::regex_match(created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << created_at;
  fields["created_at"]["timestampValue"] = "T";
  EXPECT_EQ(json::dumps_line(fields),
            R"({"email": {"stringValue": "ann@example.com"}, "user_id": {"stringValue": "uid-1"}, )"
            R"("created_at": {"timestampValue": "T"}, )"
            R"("feedback": {"stringValue": "Great tool.\n  Second line."}, )"
            R"("read": {"booleanValue": false}, "follow_up": {"booleanValue": false}})");
}

TEST_F(FeedbackCmd, ALongTextIsCutToItsFirst5000CodePoints) {
  std::string text;
  // 3000 pairs make 6000 code points in 9000 bytes. Cutting at 5000 code points keeps 2500 pairs,
  // or 7500 bytes; a cut at 5000 bytes would leave only 3334 code points, so the test tells the
  // two apart.
  for (int i = 0; i < 3000; ++i)
    text += "\xc3\xa9z";  // two code points, three bytes
  app_.inputs.push_back(text);
  run_and_drain(feedback_cmd(session_.command_context()));
  const std::vector<test_support::StandinRequest> sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  const std::string stored = sent[0].json()["fields"]["feedback"]["stringValue"];
  EXPECT_EQ(stored, text::cp_slice(text, 0, 5000));
  EXPECT_EQ(text::cp_length(stored), 5000u);
}

TEST_F(FeedbackCmd, BlankTextWritesNothing) {
  // Whitespace alone counts as empty after stripping. The prompt has been shown by then, so the
  // box must still be handed back.
  app_.inputs.push_back(" \n\t ");
  run_and_drain(feedback_cmd(session_.command_context()));
  EXPECT_EQ(app_.printed, (std::vector<Printed>{
                              kPrompt, {"\nFeedback submission cancelled or empty.", "yellow"}}));
  EXPECT_THAT(writes(), IsEmpty());
  EXPECT_THAT(events(), IsEmpty());
  EXPECT_EQ(app_.calls.back(), (Call{"enable_input", ""}));
}

TEST_F(FeedbackCmd, ASignedOutSessionGetsOneRedLineOnly) {
  session().auth = AuthState{};
  // A mode other than COMMAND makes a change visible: the login check has to come before the
  // command touches the mode or the input box.
  get_workflow_state().input_mode = InputMode::CHAT;
  run_and_drain(feedback_cmd(session_.command_context()));
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nYou need to be logged in to provide feedback.", "red"}}));
  EXPECT_THAT(app_.calls, IsEmpty());
  EXPECT_EQ(get_workflow_state().input_mode, InputMode::CHAT);
}

TEST_F(FeedbackCmd, ARefusedWriteIsReportedAndRecorded) {
  standin().script(test_support::BackendStandin::kFirestore,
                   test_support::StandinReply::json(403, {{"error", {{"code", 403}}}}));
  app_.inputs.push_back("hello");
  run_and_drain(feedback_cmd(session_.command_context()));
  EXPECT_EQ(app_.printed, (std::vector<Printed>{
                              kPrompt, {"\nThere was an error recording your feedback.", "red"}}));
  const std::vector<std::string> sent = events();
  ASSERT_EQ(sent.size(), 1u);
  // Only the start of the event and the status code are fixed; the rest of the reason's wording is
  // left open.
  EXPECT_EQ(sent[0].rfind("vm_feedback_fail {\"reason\": ", 0), 0u) << sent[0];
  EXPECT_NE(sent[0].find("403"), std::string::npos) << sent[0];
  EXPECT_EQ(app_.calls.back(), (Call{"enable_input", ""}));
}

TEST_F(FeedbackCmd, TheResetKeyWhileWaitingEndsItQuietly) {
  // With no scripted input the prompt stays pending. The cancellation is sent once input_future
  // exists, so it arrives while the command is waiting for text, and the command must absorb it
  // instead of passing it on.
  app_.block_when_unscripted = true;
  const bool escaped = run(cancel_once(feedback_cmd(session_.command_context()),
                                       [&] { return app_.input_future.has_value(); }));
  EXPECT_FALSE(escaped);
  EXPECT_EQ(app_.printed, (std::vector<Printed>{kPrompt}));
  EXPECT_THAT(writes(), IsEmpty());
  EXPECT_EQ(app_.calls.back(), (Call{"enable_input", ""}));
  EXPECT_THAT(log_.lines(),
              ::testing::Contains(
                  "DEBUG feedback_cmd was cancelled by user (Ctrl+R or programmatic abort)."));
}

TEST(FeedbackTimeStamp, UtcWithMilliseconds) {
  using namespace std::chrono;
  // 1700000000123 ms is 1700000000 whole seconds, 22:13:20 on that day, and 123 ms. The second
  // value, 5 ms, checks that the fraction is padded to three digits.
  const system_clock::time_point t{milliseconds(1700000000123)};
  EXPECT_EQ(command_handlers::utc_timestamp_millis(t), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(command_handlers::utc_timestamp_millis(system_clock::time_point{milliseconds(5)}),
            "1970-01-01T00:00:00.005Z");
}

}  // namespace
}  // namespace vilmep::testing
