// Balance reads and the automatic top-up payment, against the backend stand-in.
#include "vilmep/billing/balance.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vilmep/billing/billing_test_support.hpp"

namespace vilmep::testing {
namespace {

using test_support::StandinReply;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class BalanceRead : public BillingTest {};

// All rows share one signed-in session and overwrite the same document, so each row stands alone
// as long as the log is cleared between rows. No balance (nullopt) and a balance of 0.0 are
// different results.
TEST_F(BalanceRead, BalanceTable) {
  struct Case {
    std::string name;
    std::string fields;  // the billing document's typed fields
    std::optional<double> balance;
    // Compared as a whole list, so the order of the warnings and the absence of others are checked
    // too.
    std::vector<std::string> warnings;
  };
  // Logged when balance_musd is present but its integerValue is no whole number, as with "12.5" or
  // "x". A dollar value that cannot be read gets just the missing-field warning.
  const std::string malformed = "WARNING Micro-dollar balance for user uid-1 is malformed.";
  const std::string missing =
      "WARNING Balance field for user uid-1 is missing 'integerValue' or 'doubleValue'.";
  // balance_musd is divided by 1,000,000, so "1500000" reads as 1.5, and it wins over balance,
  // which is already in dollars: 1000000 beside 9.0 gives 1.0. A malformed balance_musd falls back
  // to the dollar field, so "12.5" beside 2.0 gives 2.0 with one warning. With no dollar field
  // either, both warnings come, malformed first.
  const std::vector<Case> cases = {
      {"micro-dollars", R"({"balance_musd": {"integerValue": "1500000"}})", 1.5, {}},
      {"negative", R"({"balance_musd": {"integerValue": "-250000"}})", -0.25, {}},
      {"micro-dollar double", R"({"balance_musd": {"doubleValue": 2500000.0}})", 2.5, {}},
      {"exactly the minimum", R"({"balance_musd": {"integerValue": "200000"}})", 0.2, {}},
      {"zero is a balance", R"({"balance_musd": {"integerValue": "0"}})", 0.0, {}},
      {"micro-dollars win",
       R"({"balance_musd": {"integerValue": "1000000"}, "balance": {"doubleValue": 9.0}})",
       1.0,
       {}},
      {"dollars", R"({"balance": {"integerValue": "3"}})", 3.0, {}},
      {"malformed micro-dollars fall back",
       R"({"balance_musd": {"integerValue": "12.5"}, "balance": {"doubleValue": 2.0}})",
       2.0,
       {malformed}},
      {"malformed and nothing else",
       R"({"balance_musd": {"integerValue": "x"}})",
       std::nullopt,
       {malformed, missing}},
      {"malformed dollars", R"({"balance": {"integerValue": "x"}})", std::nullopt, {missing}},
      {"no fields", "{}", std::nullopt, {missing}},
  };
  // Must come before the reads: token() gives an empty string while the session holds no token.
  sign_in(std::chrono::hours(1));
  for (const Case& c : cases) {
    standin().put_document("billing/uid-1", json::parse(c.fields));
    log_.clear();
    // Exact comparison without a tolerance, so 200000 micro-dollars must give the very double
    // written as 0.2.
    EXPECT_EQ(read_balance(), c.balance) << c.name;
    EXPECT_EQ(log_.lines(), c.warnings) << c.name;
  }
  // Prints pile up over all rows, so this one check shows that none of the reads told the user
  // anything; problems go to the log alone.
  EXPECT_THAT(app_.printed, IsEmpty());
}

// Three ways a read can fail, each giving no balance but a different log line: no document, an
// HTTP error status, and a success status with a body that is not JSON.
TEST_F(BalanceRead, UnreadableDocumentsGiveNoBalance) {
  sign_in(std::chrono::hours(1));
  // This test has stored no billing document, so the first read meets a missing one.
  EXPECT_EQ(read_balance(), std::nullopt);
  EXPECT_THAT(log_.lines(), ElementsAre("WARNING Billing document not found for user uid-1. "
                                        "Treating balance as None"));

  // An error body that echoes the request's token (a kept secret) is not logged.
  log_.clear();
  // Dereferencing the optional token relies on sign_in above having set it.
  const std::string echo = "rejected " + *session().auth.firebase_id_token;
  standin().script(test_support::BackendStandin::kFirestore,
                   StandinReply::json(500, {{"error", echo}}));
  EXPECT_EQ(read_balance(), std::nullopt);
  // Stops the test here if the count is wrong, because the next check indexes the first line.
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_THAT(log_.lines()[0],
              HasSubstr("ERROR Failed to retrieve balance for user uid-1 due to HTTP error: "));

  log_.clear();
  // Status 200 gets past the HTTP error handling, so the failure arises when the body is read and
  // is logged as an unexpected error instead.
  standin().script(test_support::BackendStandin::kFirestore,
                   StandinReply::text(200, "<html>", "text/html"));
  EXPECT_EQ(read_balance(), std::nullopt);
  ASSERT_FALSE(log_.lines().empty());
  EXPECT_THAT(log_.lines()[0],
              HasSubstr("ERROR An unexpected error occurred while retrieving balance for user "
                        "uid-1: "));
}

// Both ids must be present and usable. Spaces around an id are ignored, so "  cus_abc  " counts,
// while an id of spaces alone counts as absent. The prefix is case-sensitive: "CUS_abc" is
// refused.
TEST_F(BalanceRead, PaymentDetailsNeedBothStripeIds) {
  struct Case {
    std::string fields;
    bool provided;
  };
  const std::vector<Case> cases = {
      {R"({"stripe_customer_id": {"stringValue": "  cus_abc  "},
           "stripe_payment_method_id": {"stringValue": "pm_xyz"}})",
       true},
      {R"({"stripe_customer_id": {"stringValue": "CUS_abc"},
           "stripe_payment_method_id": {"stringValue": "pm_xyz"}})",
       false},
      {R"({"stripe_customer_id": {"stringValue": "cus_abc"}})", false},
      {R"({"stripe_customer_id": {"stringValue": "cus_abc"},
           "stripe_payment_method_id": {"stringValue": " "}})",
       false},
  };
  sign_in(std::chrono::hours(1));
  for (const Case& c : cases) {
    standin().put_document("billing/uid-1", json::parse(c.fields));
    EXPECT_EQ(run(payment_details_provided(kUserId, token())), c.provided) << c.fields;
  }
  // A missing document means no payment details and is not worth a log line, unlike in the balance
  // read, which warns about it.
  standin().script(test_support::BackendStandin::kFirestore, StandinReply::json(404, {}));
  log_.clear();
  EXPECT_FALSE(run(payment_details_provided(kUserId, token())));
  EXPECT_THAT(log_.lines(), IsEmpty());
}

class AutoCharge : public BillingTest {
 protected:
  // Signs in before each test body, so charge() has a token to pass unless the test removes it.
  AutoCharge() { sign_in(std::chrono::hours(1)); }
  std::optional<double> charge(double amount) {
    // Draining matters: the analytics event is sent by a background task, and events() could miss
    // it if the run ended with the payment itself.
    return run_and_drain(exec_auto_charge(kUserId, token(), amount));
  }
};

TEST_F(AutoCharge, SuccessShowsAmountAndBalance) {
  standin().script("take_payment", StandinReply::json(200, {{"success", true},
                                                            {"payload", {{"balance", 1234.5}}}}));
  // The returned balance is the one in the reply's payload; no billing document is stored in this
  // test.
  EXPECT_EQ(charge(10), 1234.5);
  const std::vector<test_support::StandinRequest> sent = standin().requests_for("take_payment");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, so the key order and the form of the number count: the amount is a double
  // and is sent as 10.0, not 10.
  EXPECT_EQ(json::dumps_line(sent[0].json()),
            R"({"user_id": "uid-1", "amount": 10.0, "is_auto_charge": true})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + token());
  // Equality covers the joined plain text as well as each segment's style. The balance has a
  // thousands separator.
  EXPECT_EQ(app_.printed, (std::vector<Printed>{styled({
                              {"\nAutomatic payment of "},
                              {"$10.00", "green"},
                              {" has been processed successfully! Your current balance is now: "},
                              {"$1,234.50", "green"},
                          })}));
  EXPECT_EQ(events(), (std::vector<std::string>{R"(vm_auto_top_up_success {"amount": 10.0})"}));
}

// Here another instance took the payment, so the call succeeds yet returns no balance and sends no
// event.
TEST_F(AutoCharge, WaitedShowsTheBalanceWithoutAnEvent) {
  standin().script(
      "take_payment",
      StandinReply::json(200, {{"success", true}, {"payload", {{"response_code", "waited"}}}}));
  // The reply carries no balance, so the $1,500.00 shown below has to come from this document.
  standin().put_document("billing/uid-1", json::parse(R"({"balance": {"doubleValue": 1500}})"));
  EXPECT_EQ(charge(10), std::nullopt);
  EXPECT_EQ(app_.printed, (std::vector<Printed>{styled({
                              {"\nWaited for another instance to take the payment. "},
                              {"Your current balance is now: "},
                              {"$1,500.00", "green"},
                          })}));
  EXPECT_THAT(events(), IsEmpty());
}

// Neither the reply nor a stored billing document holds a balance, so the message still reports
// the payment but puts a placeholder where the balance would be.
TEST_F(AutoCharge, SuccessWithoutAnyBalanceSaysUnavailable) {
  standin().script("take_payment", StandinReply::json(200, {{"success", true}}));
  EXPECT_EQ(charge(1500), std::nullopt);
  ASSERT_EQ(app_.printed.size(), 1u);
  // Segments follow the order in the success test: 1 is the amount, 3 the balance. The amount is
  // shown without a thousands separator, so 1500 gives $1500.00.
  EXPECT_EQ(app_.printed[0].segments[1].text, "$1500.00");
  EXPECT_EQ(app_.printed[0].segments[3].text, "(unavailable)");
}

TEST_F(AutoCharge, EveryAnswerHasItsMessageAndReason) {
  struct Case {
    std::string name;
    StandinReply reply;
    std::string message;
    std::string reason;
    // Empty in each row but the cooldown one, where the refusal carries a balance of 1.5 and the
    // call returns it although no payment was made.
    std::optional<double> balance;
  };
  const std::string failed = "\nAutomatic payment of $10.00 was unsuccessful.";
  const std::string not_processed = "\nError: The payment could not be processed.";
  // Builds a refusal with status 402 that differs only in its response code.
  auto error = [](const char* code) {
    return StandinReply::json(402, {{"success", false}, {"payload", {{"response_code", code}}}});
  };
  // Only a JSON true counts as success; 1 and "true" are failures even with status 200. Listed
  // codes have their own message and are reported under their own name, except pending_balance,
  // which is reported as balance_update_error. An unlisted code gives the general "unsuccessful"
  // message, while an empty code, a missing payload or an HTML body gives "could not be
  // processed"; all of these are reported as "unknown".
  const std::vector<Case> cases = {
      {"success given as 1", StandinReply::json(200, {{"success", 1}}), failed, "unknown", {}},
      {"success given as text",
       StandinReply::json(200, {{"success", "true"}}),
       failed,
       "unknown",
       {}},
      {"card",
       error("card_error"),
       "\nError: There was a problem using your provided card, please update your card details "
       "using the /payment-details.",
       "card_error",
       {}},
      {"stripe",
       error("stripe_error"),
       "\nError: Stripe was not able to process this transaction.",
       "stripe_error",
       {}},
      {"pending",
       error("pending_balance"),
       "\nError: Your card was charged but we couldn't update your account balance right now. "
       "We'll resolve this shortly; apologies for the inconvenience.",
       "balance_update_error",
       {}},
      {"no method",
       error("missing_payment_details"),
       "\nError: Payment details have not been setup, please use the /payment-details command to "
       "setup your card for payment.",
       "missing_payment_details",
       {}},
      {"cooldown",
       StandinReply::json(429, {{"payload", {{"response_code", "cooldown"}, {"balance", 1.5}}}}),
       "\nError: Automatic payment not allowed within the cooldown period.", "cooldown", 1.5},
      {"wait time-out",
       error("wait_timeout"),
       "\nError: Timed out waiting for another instance to take the payment.",
       "wait_timeout",
       {}},
      {"unlisted code", error("surprise"), failed, "unknown", {}},
      {"empty code", error(""), not_processed, "unknown", {}},
      {"no payload", StandinReply::json(500, {{"success", false}}), not_processed, "unknown", {}},
      {"a proxy's HTML page",
       StandinReply::text(502, "<html>Bad gateway</html>", "text/html"),
       not_processed,
       "unknown",
       {}},
  };
  for (const Case& c : cases) {
    standin().script("take_payment", c.reply);
    app_.printed.clear();
    // events() reads each analytics request recorded so far, so without this the second row would
    // see the first row's event too.
    standin().clear_requests();
    EXPECT_EQ(charge(10), c.balance) << c.name;
    EXPECT_EQ(app_.printed, (std::vector<Printed>{{c.message, "red"}})) << c.name;
    // The reason is spliced into the JSON text, so the card row expects {"amount": 10.0, "reason":
    // "card_error"} after the event name.
    EXPECT_EQ(events(),
              (std::vector<std::string>{R"(vm_auto_top_up_failure {"amount": 10.0, "reason": ")" +
                                        c.reason + "\"}"}))
        << c.name;
  }
}

TEST_F(AutoCharge, NoReplyAtAllIsAFailure) {
  // Without a token the payment request is not sent at all, yet the user still gets the failure
  // message and the failure event still goes out.
  session().auth.firebase_id_token.reset();
  EXPECT_EQ(charge(10), std::nullopt);
  EXPECT_THAT(standin().requests_for("take_payment"), IsEmpty());
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nAutomatic payment of $10.00 was unsuccessful.", "red"}}));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"(vm_auto_top_up_failure {"amount": 10.0, "reason": "unknown"})"}));
}

}  // namespace
}  // namespace vilmep::testing
