// /payment-details against the backend stand-in, with a recording browser.
#include "vilmep/command_handlers/payment_cmd.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/account/web_browser.hpp"

#include "tests/vilmep/billing/billing_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::payment_cmd;
using test_support::StandinReply;
using ::testing::IsEmpty;

constexpr const char* kUrl = "https://billing.stripe.com/p/session/test_1";

class PaymentCmd : public BillingTest {
 protected:
  PaymentCmd() {
    sign_in(std::chrono::hours(1));
    // Stands in for the real browser and checks the order: the command must open the page before
    // it prints, since the printed text speaks of a page that did not open. The check runs at the
    // moment of opening, because afterwards the order could not be seen.
    session().url_opener = [this](const std::string& url) {
      EXPECT_THAT(app_.printed, IsEmpty()) << "the page opens before anything is printed";
      opened_.push_back(url);
      return true;
    };
  }
  void run_command() { run_and_drain(payment_cmd(session_.command_context())); }
  // Compared as the whole list after success, failure and cancellation alike: the prompt must come
  // back on each of these paths.
  const std::vector<Call> kBusyThenBack = {{"disable_input", "Opening Stripe page"},
                                           {"enable_input", ""}};
  // The user sees this one line whatever went wrong; the cause goes into the event alone.
  const std::vector<Printed> kFailure = {
      {"\nProblem opening Stripe page, try again later.", "red"}};

  std::vector<std::string> opened_;
};

TEST_F(PaymentCmd, ThePageIsOpenedLinkedAndExplained) {
  standin().script(
      "get_payment_details",
      StandinReply::json(200, {{"success", true}, {"payload", {{"session_url", kUrl}}}}));
  run_command();
  const auto sent = standin().requests_for("get_payment_details");
  ASSERT_EQ(sent.size(), 1u);
  // The body carries the user id and nothing else; the comparison of the full text would show any
  // added member.
  EXPECT_EQ(json::dumps_line(sent[0].json()), R"({"user_id": "uid-1"})");
  EXPECT_EQ(opened_, (std::vector<std::string>{kUrl}));
  // The link line is one printed entry made of two pieces, with the address in blue; the two notes
  // are entries of their own.
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{
                styled({{"\nIf the Stripe page didn't automatically open, please click (or "
                         "Ctrl+click) the link below:\n\n"},
                        {kUrl, "blue"}}),
                {"\nNote: By default, the app automatically takes a payment of $10 when your "
                 "balance drops below $2. To adjust or disable this feature, please use the "
                 "/auto-charge command.",
                 "default"},
                {"\nYou can also use /add-funds to add funds to your account. ", "default"},
            }));
  // A success is reported by name alone, while a failure adds its reason in braces.
  EXPECT_EQ(events(), (std::vector<std::string>{"vm_payment_details_success"}));
  EXPECT_EQ(app_.calls, kBusyThenBack);
}

TEST_F(PaymentCmd, FailuresShareOneLineAndDifferInTheirReason) {
  struct Case {
    std::string name;
    StandinReply reply;
    std::string reason;
  };
  // A reply that says success still fails when the address is missing, empty or not https. In a
  // refusal the payload is the reason, so "nope" is reported as it is, and a fixed text fills in
  // when there is no payload.
  const std::vector<Case> cases = {
      {"no payload", StandinReply::json(200, {{"success", true}}), "No session URL"},
      {"empty address",
       StandinReply::json(200, {{"success", true}, {"payload", {{"session_url", ""}}}}),
       "No session URL"},
      {"refused with a text", StandinReply::json(200, {{"success", false}, {"payload", "nope"}}),
       "nope"},
      {"refused without payload", StandinReply::json(200, {{"success", false}}),
       "Failed to retrieve payment details."},
      {"an address that is not https",
       StandinReply::json(
           200, {{"success", true}, {"payload", {{"session_url", "http://evil.example/x"}}}}),
       "Refused session URL"},
  };
  for (const Case& c : cases) {
    standin().script("get_payment_details", c.reply);
    // Output, calls and requests are compared as whole lists, so each round has to start with
    // empty ones.
    app_.printed.clear();
    app_.calls.clear();
    standin().clear_requests();
    run_command();
    EXPECT_EQ(app_.printed, kFailure) << c.name;
    // For the row "nope" this builds vm_payment_details_fail {"reason": "nope"}.
    EXPECT_EQ(events(), (std::vector<std::string>{R"(vm_payment_details_fail {"reason": ")" +
                                                  c.reason + "\"}"}))
        << c.name;
    EXPECT_EQ(app_.calls, kBusyThenBack) << c.name;
  }
  // Checked once for all the rounds: above all, the address that is not https was never handed to
  // the browser.
  EXPECT_THAT(opened_, IsEmpty());
}

TEST_F(PaymentCmd, ARefusalsPayloadIsTheReasonWhateverItsType) {
  // A payload that is present but null is reported as null; the fixed text of the test above
  // belongs to a payload that is absent.
  const std::vector<std::pair<json::Json, std::string>> cases = {
      {json::Json(nullptr), "null"},
      {json::Json{{"code", "declined"}, {"retry", false}},
       R"({"code": "declined", "retry": false})"},
      {json::Json::array({1, "two"}), R"([1, "two"])"},
      {json::Json(402), "402"},
  };
  for (const auto& [payload, reason] : cases) {
    standin().script("get_payment_details",
                     StandinReply::json(200, {{"success", false}, {"payload", payload}}));
    app_.printed.clear();
    standin().clear_requests();
    run_command();
    EXPECT_EQ(app_.printed, kFailure) << reason;
    // No quotes are put around the reason here, because the payload keeps its JSON type in the
    // event: 402 gives {"reason": 402}, a number and not a text.
    EXPECT_EQ(events(),
              (std::vector<std::string>{R"(vm_payment_details_fail {"reason": )" + reason + "}"}));
  }
}

TEST_F(PaymentCmd, SuccessGivenAsTheTextFalseCountsAsSuccess) {
  // The flag is judged by truthiness, so the non-empty text "false" counts as true and the page is
  // opened.
  standin().script(
      "get_payment_details",
      StandinReply::json(200, {{"success", "false"}, {"payload", {{"session_url", kUrl}}}}));
  run_command();
  EXPECT_EQ(opened_, (std::vector<std::string>{kUrl}));
}

TEST_F(PaymentCmd, WithoutATokenNothingIsSent) {
  // The missing token stops the command before a request is made, but after input was disabled, so
  // the usual pair of calls is still expected.
  session().auth.firebase_id_token.reset();
  run_command();
  EXPECT_THAT(standin().requests_for("get_payment_details"), IsEmpty());
  EXPECT_EQ(app_.printed, kFailure);
  EXPECT_EQ(events(), (std::vector<std::string>{R"(vm_payment_details_fail {"reason": )"
                                                R"("Authentication token requested but not )"
                                                R"(available."})"}));
  EXPECT_EQ(app_.calls, kBusyThenBack);
}

TEST_F(PaymentCmd, AnErrorStatusIsAFailure) {
  standin().script("get_payment_details", StandinReply::json(500, {{"error", "boom"}}));
  run_command();
  EXPECT_EQ(app_.printed, kFailure);
  ASSERT_EQ(events().size(), 1u);
  // Just the start of the event is checked; the wording of the reason for an HTTP error is left
  // open.
  EXPECT_TRUE(events()[0].starts_with("vm_payment_details_fail")) << events()[0];
}

TEST_F(PaymentCmd, CancellingPrintsNothingAndHandsThePromptBack) {
  StandinReply slow = StandinReply::json(200, {{"success", true}});
  // The delay keeps the reply back long enough for the command to be cancelled while its request
  // is still pending.
  slow.delay = std::chrono::seconds(5);
  standin().script("get_payment_details", slow);
  run_and_cancel(payment_cmd(session_.command_context()), "get_payment_details");
  EXPECT_THAT(app_.printed, IsEmpty());
  // A cancelled command reports neither success nor failure, though the prompt is handed back as
  // usual.
  EXPECT_THAT(events(), IsEmpty());
  EXPECT_EQ(app_.calls, kBusyThenBack);
}

}  // namespace
}  // namespace vilmep::testing
