// /add-funds against the backend stand-in, with a recording browser.
#include "vilmep/command_handlers/topup_cmd.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/account/web_browser.hpp"

#include "tests/vilmep/billing/billing_test_support.hpp"

namespace vilmep::testing {
namespace {

using command_handlers::topup_cmd;
using test_support::StandinReply;
using ::testing::IsEmpty;

class TopUpCmd : public BillingTest {
 protected:
  TopUpCmd() {
    sign_in(std::chrono::hours(1));
    // The saved card makes the command charge directly instead of opening a checkout page. The
    // balance of 3.0 is what a test sees when a payment reply carries none.
    put_billing(3.0, /*card=*/true);
    // Records the address instead of starting a browser, and returns true to report the page as
    // opened.
    session().url_opener = [this](const std::string& url) {
      // The page opens before anything is printed.
      EXPECT_THAT(app_.printed, IsEmpty());
      opened_.push_back(url);
      return true;
    };
  }
  void add_funds(std::optional<std::string> amount) {
    std::vector<std::string> words;
    // No amount gives an empty word list, which is a different input from one blank word; both
    // must lead to the usage lines.
    if (amount) words.push_back(std::move(*amount));
    run_and_drain(topup_cmd(session_.command_context(), std::move(words)));
  }
  std::vector<Call> input_calls() const { return app_.calls; }
  // The full sequence expected around a payment or checkout: the input is taken once and handed
  // back once, whatever the outcome.
  const std::vector<Call> kBusyThenBack = {{"disable_input", "Adding funds"}, {"enable_input", ""}};

  std::vector<std::string> opened_;
};

TEST_F(TopUpCmd, InputMistakesLeaveTheInputBoxAlone) {
  struct Case {
    std::optional<std::string> word;
    std::vector<Printed> printed;
    std::vector<std::string> events;
  };
  const std::vector<Printed> usage = {{"\nPlease provide an amount.", "yellow"},
                                      {"Usage: /add-funds <amount>", "white"}};
  const std::vector<Printed> invalid = {
      {"\nInvalid amount. Please enter a positive numeric value for the funds to add.", "red"}};
  const std::vector<Printed> too_low = {{"\nMinimum payment allowed is $5.00.", "yellow"}};
  // Builds the one event expected for an amount below the minimum. The amount appears as a JSON
  // float, so "-20" is recorded as -20.0.
  auto low_event = [](const char* amount) {
    return std::vector<std::string>{std::string(R"(vm_add_funds_fail {"amount": )") + amount +
                                    R"(, "reason": "Amount too low"})"};
  };
  // Zero and negative amounts are valid numbers below the $5.00 minimum, so they get that message
  // and an event. Text that is no number, and amounts over the limit, are refused without an
  // event. "10,50" is not read with a decimal comma.
  const std::vector<Case> cases = {
      {std::nullopt, usage, {}},
      {"   ", usage, {}},
      {"abc", invalid, {}},
      {"$10", invalid, {}},
      {"10,50", invalid, {}},
      {"inf", invalid, {}},
      {"-inf", invalid, {}},
      {"nan", invalid, {}},
      {"1e400", {{"\nError: Amount is over the limit of $90,000,000,000,000.00.", "red"}}, {}},
      {"1e308", {{"\nError: Amount is over the limit of $90,000,000,000,000.00.", "red"}}, {}},
      {"0", too_low, low_event("0.0")},
      {"-20", too_low, low_event("-20.0")},
      {"4.99", too_low, low_event("4.99")},
  };
  for (const Case& c : cases) {
    app_.printed.clear();
    // Clears the recorded requests and with them the events, so each case sees only its own.
    // Otherwise the -20 case would also find the event of the 0 case.
    standin().clear_requests();
    add_funds(c.word);
    EXPECT_EQ(app_.printed, c.printed) << c.word.value_or("(none)");
    EXPECT_EQ(events(), c.events) << c.word.value_or("(none)");
    EXPECT_THAT(standin().requests_for("take_payment"), IsEmpty());
  }
  // The calls are not cleared between cases, so this one check covers them all: the amount is
  // checked before the input box is disabled.
  EXPECT_THAT(app_.calls, IsEmpty());
}

TEST_F(TopUpCmd, WithASavedMethodTheTypedAmountIsCharged) {
  // The reply's balance differs from the fixture's 3.0, so the printed $1,234.50 can only come
  // from the reply.
  standin().script("take_payment", StandinReply::json(200, {{"success", true},
                                                            {"payload", {{"balance", 1234.5}}}}));
  // The blanks around the amount are dropped, and it is sent as the number 19.99.
  add_funds(" 19.99 ");
  const auto sent = standin().requests_for("take_payment");
  // Stops the test before sent[0] is read from an empty list.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::dumps_line(sent[0].json()),
            R"({"user_id": "uid-1", "amount": 19.99, "is_auto_charge": false})");
  EXPECT_EQ(app_.printed, (std::vector<Printed>{styled({
                              {"\nPayment of "},
                              {"$19.99", "green"},
                              {" has been processed successfully! Your current balance is now: "},
                              {"$1,234.50", "green"},
                          })}));
  EXPECT_EQ(events(), (std::vector<std::string>{R"(vm_add_funds_success {"amount": 19.99})"}));
  EXPECT_EQ(input_calls(), kBusyThenBack);
  EXPECT_THAT(opened_, IsEmpty());
}

TEST_F(TopUpCmd, ASuccessWithoutBalanceReadsIt) {
  // The reply has no payload, so the command has to look the balance up and finds the fixture's
  // 3.0. The amount is cut to whole cents before it is sent: 12.345 is charged as 12.34.
  standin().script("take_payment", StandinReply::json(200, {{"success", true}}));
  add_funds("12.345");
  EXPECT_EQ(json::dumps_line(standin().requests_for("take_payment")[0].json()["amount"]), "12.34");
  ASSERT_EQ(app_.printed.size(), 1u);
  // The message has four segments: text, amount, text, balance. Index 3 is therefore the balance.
  EXPECT_EQ(app_.printed[0].segments[3], (StyledSegment{"$3.00", "green"}));
}

TEST_F(TopUpCmd, EveryPaymentAnswerHasItsMessageAndReason) {
  struct Case {
    std::string name;
    StandinReply reply;
    std::string message;
    std::string reason;
  };
  const std::string not_processed = "\nError: The payment could not be processed.";
  // Builds a refused payment whose response code selects the message.
  auto error = [](const char* code) {
    return StandinReply::json(402, {{"success", false}, {"payload", {{"response_code", code}}}});
  };
  // Only a JSON true counts as success: 1 and "true" are refused even with status 200, with a
  // message that adds advice to try later. The reason in the event is not always the code
  // received: pending_balance is recorded as balance_update_error, and a code without its own
  // message, such as cooldown, as unknown. A body that is not JSON ends the same way as a missing
  // code.
  const std::vector<Case> cases = {
      {"success as 1", StandinReply::json(200, {{"success", 1}}),
       "\nError: The payment could not be processed. Please try again later.", "unknown"},
      {"success as text", StandinReply::json(200, {{"success", "true"}}),
       "\nError: The payment could not be processed. Please try again later.", "unknown"},
      {"card", error("card_error"),
       "\nError: There was a problem using your provided card, please update your card details "
       "using the /payment-details command and try again.",
       "card_error"},
      {"stripe", error("stripe_error"),
       "\nError: Stripe was not able to process this transaction, please try again later.",
       "stripe_error"},
      {"pending", error("pending_balance"),
       "\nError: Your card was charged but we couldn't update your account balance right now. "
       "We'll resolve this shortly; apologies for the inconvenience.",
       "balance_update_error"},
      {"no method", error("missing_payment_details"),
       "\nError: Payment details have not been setup, please use the /payment-details command to "
       "setup your card for payment.",
       "missing_payment_details"},
      {"cooldown is not the manual payment's", error("cooldown"), not_processed, "unknown"},
      {"no code", StandinReply::json(500, {{"payload", json::Json::object()}}), not_processed,
       "unknown"},
      {"a proxy's HTML page", StandinReply::text(502, "<html>Bad gateway</html>", "text/html"),
       not_processed, "unknown"},
  };
  for (const Case& c : cases) {
    standin().script("take_payment", c.reply);
    app_.printed.clear();
    app_.calls.clear();
    // Leaves only this case's event for the exact comparison below.
    standin().clear_requests();
    add_funds("10");
    EXPECT_EQ(app_.printed, (std::vector<Printed>{{c.message, "red"}})) << c.name;
    // For the card case this text reads {"amount": 10.0, "reason": "card_error"}.
    EXPECT_EQ(events(), (std::vector<std::string>{R"(vm_add_funds_fail {"amount": 10.0, )"
                                                  R"("reason": ")" +
                                                  c.reason + "\"}"}))
        << c.name;
    EXPECT_EQ(input_calls(), kBusyThenBack) << c.name;
  }
}

// The base constructor has already signed in and stored billing with a card. This one replaces it
// with billing that has no card, which sends the command to get_payment_details first.
class TopUpCheckout : public TopUpCmd {
 protected:
  TopUpCheckout() { put_billing(3.0, /*card=*/false); }
};

TEST_F(TopUpCheckout, TheCheckoutPageIsOpenedAndLinked) {
  const std::string url = "https://checkout.stripe.com/c/pay/cs_test_1";
  standin().script(
      "get_payment_details",
      StandinReply::json(200, {{"success", true}, {"payload", {{"session_url", url}}}}));
  add_funds("19.99");
  // The opener also checks that nothing has been printed yet, so this covers the order: first the
  // page, then the message.
  EXPECT_EQ(opened_, (std::vector<std::string>{url}));
  const auto sent = standin().requests_for("get_payment_details");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::dumps_line(sent[0].json()), R"({"user_id": "uid-1", "amount": 19.99})");
  // The link is printed even though the opener reported success, so the page can still be reached
  // if no browser window appears.
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{styled({
                {"\nPlease complete the Stripe checkout to add funds to your account. If the "
                 "Stripe page didn't automatically open, please click (or Ctrl+click) the link "
                 "below:\n\n"},
                {url, "blue"},
            })}));
  // Opening the page is not yet a payment, so neither a success event nor a charge may follow.
  EXPECT_THAT(events(), IsEmpty());
  EXPECT_THAT(standin().requests_for("take_payment"), IsEmpty());
  EXPECT_EQ(input_calls(), kBusyThenBack);
}

TEST_F(TopUpCheckout, RefusalsAndUnsafePagesAreErrors) {
  struct Case {
    std::string name;
    StandinReply reply;
    std::string message;
  };
  const std::string failed =
      "\nError: Failed to initiate checkout for payment details and fund addition.";
  // A refusal text from the backend is shown without its terminal control sequence: "Card
  // declined\x1b[2J" prints as "Card declined". An address that is not https is treated as a
  // failed checkout even though the reply says success.
  const std::vector<Case> cases = {
      {"refused with a text",
       StandinReply::json(200, {{"success", false}, {"payload", "Card declined\x1b[2J"}}),
       "\nError: Card declined"},
      {"refused without payload", StandinReply::json(200, {{"success", false}}), failed},
      {"a page that is not https",
       StandinReply::json(
           200, {{"success", true}, {"payload", {{"session_url", "javascript:alert(1)"}}}}),
       failed},
      // An error body that echoes the request's token (a kept secret) is not logged.
      {"the request fails",
       StandinReply::json(500, {{"error", "rejected " + *session().auth.firebase_id_token}}),
       failed},
  };
  for (const Case& c : cases) {
    standin().script("get_payment_details", c.reply);
    app_.printed.clear();
    app_.calls.clear();
    add_funds("10");
    EXPECT_EQ(app_.printed, (std::vector<Printed>{{c.message, "red"}})) << c.name;
    EXPECT_EQ(input_calls(), kBusyThenBack) << c.name;
  }
  // Both records cover all the cases: no page was opened, and a refused checkout never turned into
  // a charge.
  EXPECT_THAT(opened_, IsEmpty());
  EXPECT_THAT(standin().requests_for("take_payment"), IsEmpty());
}

TEST_F(TopUpCheckout, NoPageAddressFallsBackToThePayment) {
  // A success without a page address is the one answer here that moves on to take_payment; the
  // refusals in the test above stop with an error.
  standin().script("get_payment_details", StandinReply::json(200, {{"success", true}}));
  standin().script("take_payment",
                   StandinReply::json(200, {{"success", true}, {"payload", {{"balance", 13.0}}}}));
  add_funds("10");
  EXPECT_EQ(standin().requests_for("take_payment").size(), 1u);
  ASSERT_EQ(app_.printed.size(), 1u);
  // The reply's balance of 13.0 is shown, not the fixture's 3.0.
  EXPECT_EQ(app_.printed[0].segments[3].text, "$13.00");
}

TEST_F(TopUpCmd, CancellingHandsThePromptBack) {
  StandinReply slow = StandinReply::json(200, {{"success", true}});
  // The delay keeps the payment request open, so that the cancellation arrives before an answer
  // does.
  slow.delay = std::chrono::seconds(5);
  standin().script("take_payment", slow);
  run_and_cancel(topup_cmd(session_.command_context(), {"10"}), "take_payment");
  // A cancelled payment is neither announced nor recorded as a success or failure, yet the input
  // box is still handed back.
  EXPECT_THAT(app_.printed, IsEmpty());
  EXPECT_THAT(events(), IsEmpty());
  EXPECT_EQ(input_calls(), kBusyThenBack);
}

}  // namespace
}  // namespace vilmep::testing
