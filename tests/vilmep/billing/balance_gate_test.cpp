// The balance gate and the low-balance warnings, against the backend stand-in.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vilmep/billing/balance.hpp"
#include "vilmep/billing/internal/balance_steps.hpp"
#include "vilmep/config/settings_store.hpp"

#include "tests/vilmep/billing/billing_test_support.hpp"

namespace vilmep::testing {
namespace {

using test_support::StandinReply;
using ::testing::IsEmpty;

class BalanceGate : public BillingTest {
 protected:
  // HOME points into the test's own directory, so the `.vilmep.json` that tests write under home()
  // is the one load_user_settings() reads.
  BalanceGate() {
    std::filesystem::create_directories(home());
    backend_.env().set("HOME", home().string());
    sign_in(std::chrono::hours(1));
    set_balance_settings(R"({"auto_charge": true, "charge_amount": 10, "trigger_balance": 2,
                             "charge_cooldown": 3600})");
  }
  // Replaces the section in the session's memory only. Tests about the settings file write it
  // themselves and load it again.
  void set_balance_settings(const std::string& section) {
    session().user_settings["balance"] = json::parse(section);
  }
  bool gate() { return run_and_drain(ensure_balance()); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  // The amounts of the payments sent, as JSON text.
  std::vector<std::string> charges() {
    std::vector<std::string> out;
    // Comparing the amounts as text keeps the form of the number: `10.0` and `10` would differ
    // here, though they are equal as doubles.
    for (const auto& request : standin().requests_for("take_payment"))
      out.push_back(json::dumps_line(request.json()["amount"]));
    return out;
  }
  // Scripts a successful payment that reports the new balance. The billing document keeps the old
  // one, so with 0.1 in the document and 10.1 here, a gate that lets the work go on has used the
  // balance from this answer.
  void reply_to_payment(double balance) {
    standin().script(
        "take_payment",
        StandinReply::json(200, {{"success", true}, {"payload", {{"balance", balance}}}}));
  }
};

TEST_F(BalanceGate, EnoughBalanceOrTopUpOffNeedsNoPayment) {
  struct Case {
    std::string name;
    std::string settings;
    double balance;
    bool allowed;
    std::vector<Printed> printed;
    std::vector<std::string> events;
  };
  const std::string off = R"({"auto_charge": false, "charge_amount": 10, "trigger_balance": 2})";
  // `shown` carries its own dollar sign, and a negative balance has the minus after it, as in
  // "$-0.25". The five parts form one printed line.
  auto below_minimum = [](const char* shown) {
    return std::vector<Printed>{styled({
        {"\nYour balance (", "yellow"},
        {shown, "red"},
        {") is below the minimum threshold (", "yellow"},
        {"$0.20", "green"},
        {"). Auto-charge is disabled. Use /add-funds to add credit.", "yellow"},
    })};
  };
  const std::vector<std::string> disabled_event = {
      R"(vm_auto_top_up_failure {"reason": "auto_charge_disabled"})"};
  // Both limits are inclusive. With top-up on, 2.0 at a trigger of 2 needs no payment. With top-up
  // off the trigger plays no part and the $0.20 minimum decides: 1.0 and 0.2 pass, 0.15 does not.
  const std::vector<Case> cases = {
      {"well above the trigger", off, 5.0, true, {}, {}},
      {"exactly the trigger", R"({"auto_charge": true, "trigger_balance": 2})", 2.0, true, {}, {}},
      {"top-up off, above the minimum", off, 1.0, true, {}, {}},
      {"top-up off, exactly the minimum", off, 0.2, true, {}, {}},
      {"top-up off, below the minimum", off, 0.15, false, below_minimum("$0.15"), disabled_event},
      {"top-up off, negative", off, -0.25, false, below_minimum("$-0.25"), disabled_event},
      {"no settings section means top-up off", "null", 0.1, false, below_minimum("$0.10"),
       disabled_event},
  };
  for (const Case& c : cases) {
    // "null" is a marker of this table and is not parsed: the section is taken out of the session,
    // so that the defaults apply.
    if (c.settings == "null") {
      session().user_settings.erase("balance");
    } else {
      set_balance_settings(c.settings);
    }
    put_billing(c.balance, /*card=*/true);
    app_.printed.clear();
    standin().clear_requests();
    EXPECT_EQ(gate(), c.allowed) << c.name;
    EXPECT_EQ(app_.printed, c.printed) << c.name;
    EXPECT_EQ(events(), c.events) << c.name;
    EXPECT_THAT(charges(), IsEmpty()) << c.name;
    // The second document read, for the payment method, belongs to the top-up path, so none of
    // these cases may reach it.
    EXPECT_EQ(standin().requests_for(test_support::BackendStandin::kFirestore).size(), 1u)
        << c.name << ": one document read";
  }
}

// Only `true` is on: any other value in the settings file, read at start or changed by another
// session before the top-up, makes no payment; the control with `true` pays once.
TEST_F(BalanceGate, AutoChargeOtherThanTrueNeverPays) {
  struct Case {
    std::string name;
    std::string at_start;   // balance.auto_charge in the file when the session starts
    std::string at_top_up;  // ... just before the top-up; "" leaves it, "{fifo}" a pipe
    bool pays;
  };
  const std::vector<Case> cases = {
      {"true", "true", "", true},
      {"member gone meanwhile", "true", "{none}", true},
      {"\"off\"", "\"off\"", "", false},
      {"\"no\"", "\"no\"", "", false},
      {"\"true\"", "\"true\"", "", false},
      {"0", "0", "", false},
      {"1", "1", "", false},
      {"null", "null", "", false},
      {"turned off by another session", "true", "false", false},
      {"set to \"on\" by another session", "true", "\"on\"", false},
      {"the file became a pipe", "true", "{fifo}", false},
  };
  const std::filesystem::path file = home() / ".vilmep.json";
  // The value goes into the JSON as it stands, so a case chooses the type as well: `"\"true\""`
  // gives a string, `"true"` the boolean.
  const auto settings_with = [](const std::string& value) {
    return R"({"balance": {"auto_charge": )" + value +
           R"(, "charge_amount": 10, "trigger_balance": 2}})";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A "{fifo}" case leaves a pipe at this path, and opening a pipe for writing waits for a
    // reader; each case therefore starts with no file.
    std::filesystem::remove(file);
    write_file(file, settings_with(c.at_start));
    // Loads the file as a starting session does. What is written below changes only the file, so
    // the session still holds the value from the start when the gate runs.
    session().user_settings = config::ensure_default_user_settings(config::load_user_settings());
    if (c.at_top_up == "{fifo}") {
      std::filesystem::remove(file);
      // mkfifo fails if the path exists, hence the removal before it. Nobody writes to this pipe,
      // so a plain blocking open for reading would hang; the gate has to come back and refuse.
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else if (c.at_top_up == "{none}") {
      // The group is there but lacks `auto_charge`. That is no "off": the `true` loaded at the
      // start still counts and the payment is made.
      write_file(file, R"({"balance": {}})");
    } else if (!c.at_top_up.empty()) {
      write_file(file, settings_with(c.at_top_up));
    }
    put_billing(0.1, /*card=*/true);  // below the minimum: only a top-up lets the work go on
    reply_to_payment(10.1);
    standin().clear_requests();
    EXPECT_EQ(gate(), c.pays);
    EXPECT_EQ(charges().size(), c.pays ? 1u : 0u);
  }
}

// A "balance" that is no group, in any shape, means auto-charge off: said at start, and before a
// top-up when the file changed to it meanwhile; the control with a group holding `true` pays.
TEST_F(BalanceGate, ABalanceThatIsNoGroupNeverPays) {
  const std::filesystem::path file = home() / ".vilmep.json";
  const std::string shown = "`" + file.string() + "`: ";
  const std::string group_on =
      R"({"auto_charge": true, "charge_amount": 10, "trigger_balance": 2})";
  for (const std::string& value : {group_on, std::string(R"("off")"), std::string("false"),
                                   std::string("null"), std::string("0"), std::string("[1]")}) {
    SCOPED_TRACE(value);
    const bool pays = value == group_on;
    // First the value is in the file when the session loads it. Then the session loads the good
    // group and the value replaces it afterwards, so only a fresh look at the file before the
    // top-up can stop the payment.
    for (const bool changed_meanwhile : {false, true}) {
      write_file(file, R"({"balance": )" + (changed_meanwhile ? group_on : value) + "}");
      app_.printed.clear();
      session().user_settings = config::ensure_default_user_settings(config::load_user_settings());
      if (!pays && !changed_meanwhile) {
        ASSERT_FALSE(app_.printed.empty());
        EXPECT_EQ(app_.printed[0].text,
                  "\n" + shown + "\"balance\" holds " + value +
                      ", which is not a group of settings; its defaults are used instead, with "
                      "\"auto_charge\" off.");
      }
      if (changed_meanwhile) write_file(file, R"({"balance": )" + value + "}");
      put_billing(0.1, /*card=*/true);
      reply_to_payment(10.1);
      standin().clear_requests();
      // Drops what loading the settings printed, so that the first line checked below comes from
      // the gate.
      app_.printed.clear();
      EXPECT_EQ(gate(), pays);
      EXPECT_EQ(charges().size(), pays ? 1u : 0u);
      if (!pays && changed_meanwhile) {
        EXPECT_EQ(app_.printed.front().text,
                  "\nAuto-charge is off: " + shown + "\"balance\" holds " + value +
                      ", which is not a group of settings; no automatic top-up is made.");
      }
    }
  }
}

// No billing document is put here. An unknown balance is not taken as zero: the gate refuses
// without trying a top-up.
TEST_F(BalanceGate, AnUnreadableBalanceRefusesWithoutAPayment) {
  EXPECT_FALSE(gate());
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nUnable to retrieve your current balance. Please "
                                   "check your connection or try again later.",
                                   "red"}}));
  EXPECT_THAT(charges(), IsEmpty());
}

TEST_F(BalanceGate, NoSavedPaymentMethodRefuses) {
  // 1.0 is above the $0.20 minimum and would pass with top-up off. With top-up on it is below the
  // trigger of 2, and the missing card makes the gate refuse.
  put_billing(1.0, /*card=*/false);
  EXPECT_FALSE(gate());
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nAutomatic payment could not be initiated because no saved "
                                   "payment method was found. Use /payment-details to add a "
                                   "payment method.",
                                   "yellow"}}));
  EXPECT_EQ(events(), (std::vector<std::string>{R"(vm_auto_top_up_failure {"amount": 10.0, )"
                                                R"("reason": "missing_payment_method"})"}));
  EXPECT_THAT(charges(), IsEmpty());
}

TEST_F(BalanceGate, ChargeAmountsAreRaisedToTheMinimumAndCutToCents) {
  struct Case {
    std::string charge_amount;
    std::string sent;
    std::string shown;
  };
  // 3 is raised to 5, and 10.999 is cut to 10.99, not rounded to 11. 5.10 and 19.99 guard the cut
  // against binary fractions: 19.99 * 100 is 1998.9999999999998 as a double, so plain truncation
  // would send 19.98. A charge amount that is no number falls back to 10.
  const std::vector<Case> cases = {
      {"3", "5.0", "$5.00"},        {"10.999", "10.99", "$10.99"}, {"5.10", "5.1", "$5.10"},
      {"19.99", "19.99", "$19.99"}, {"\"ten\"", "10.0", "$10.00"},
  };
  for (const Case& c : cases) {
    set_balance_settings(R"({"auto_charge": true, "trigger_balance": 2, "charge_amount": )" +
                         c.charge_amount + "}");
    put_billing(1.0, /*card=*/true);
    reply_to_payment(11.0);
    app_.printed.clear();
    standin().clear_requests();
    EXPECT_TRUE(gate()) << c.charge_amount;
    EXPECT_EQ(charges(), (std::vector<std::string>{c.sent})) << c.charge_amount;
    ASSERT_FALSE(app_.printed.empty());
    EXPECT_EQ(app_.printed[0],
              (Printed{"\nYour balance ($1.00) is below the trigger amount ($2.00). Attempting "
                       "automatic top-up of " +
                           c.shown + "...",
                       "yellow"}))
        << c.charge_amount;
  }
}

TEST_F(BalanceGate, AChargeThatReportsTheBalanceIsNotReadAgain) {
  put_billing(1.0, /*card=*/true);
  reply_to_payment(10.10);
  EXPECT_TRUE(gate());
  // Two document reads (balance, payment method) and no third.
  EXPECT_EQ(standin().requests_for(test_support::BackendStandin::kFirestore).size(), 2u);
  EXPECT_EQ(app_.printed.size(), 2u) << "the attempt line and the payment's line";
}

TEST_F(BalanceGate, WithoutABalanceFromTheChargeTheGateReadsItAgain) {
  // A balance of 0.10 is above this trigger of 0 but below the $0.20 minimum, and that alone is
  // enough for the gate to attempt a top-up.
  set_balance_settings(R"({"auto_charge": true, "charge_amount": 10, "trigger_balance": 0})");
  put_billing(0.10, /*card=*/true);
  standin().script("take_payment",
                   StandinReply::json(402, {{"payload", {{"response_code", "card_error"}}}}));
  // The 402 carries no balance, so the gate reads the document again, finds the same 0.10 and
  // refuses. The three lines are the attempt, the payment's own line and the warning.
  EXPECT_FALSE(gate());
  ASSERT_EQ(app_.printed.size(), 3u);
  EXPECT_EQ(app_.printed[0].text,
            "\nYour balance ($0.10) is below the trigger amount ($0.00). Attempting automatic "
            "top-up of $10.00...");
  EXPECT_EQ(app_.printed[2], styled({
                                 {"\nWarning: Your current balance ("},
                                 {"$0.10", "red"},
                                 {") is now below the minimum required ("},
                                 {"$0.20", "green"},
                                 {"). Operations requiring funds may fail.", "red"},
                             }));

  // The payment failed but the old balance is enough.
  set_balance_settings(R"({"auto_charge": true, "charge_amount": 10, "trigger_balance": 2})");
  // After the failed payment the minimum decides, not the trigger: 1.0 is below 2 but above 0.20,
  // so the work may go on.
  put_billing(1.0, /*card=*/true);
  standin().script("take_payment",
                   StandinReply::json(402, {{"payload", {{"response_code", "cooldown"}}}}));
  app_.printed.clear();
  EXPECT_TRUE(gate());
  EXPECT_EQ(app_.printed.size(), 2u) << "no low-balance warning";
}

TEST_F(BalanceGate, WhenNoBalanceCanBeReadAfterTheChargeTheGateRefuses) {
  put_billing(1.0, /*card=*/true);
  // The payment answers without a balance; then the billing document is gone.
  standin().on_request([this](const test_support::StandinRequest& request) {
    // The 503 answers are queued only when the payment request arrives. Queued earlier, they would
    // be used up by the reads of the balance and the payment method, and no payment would be
    // attempted.
    if (request.route != "take_payment") return;
    for (int read = 0; read < 2; ++read)  // for the payment's line, then for the gate
      standin().script(test_support::BackendStandin::kFirestore, StandinReply::json(503, {}));
  });
  standin().script("take_payment", StandinReply::json(200, {{"success", true}}));
  // A successful payment is not enough by itself: as long as the new balance is unknown, the gate
  // refuses.
  EXPECT_FALSE(gate());
  ASSERT_EQ(app_.printed.size(), 3u) << "no low-balance warning";
  EXPECT_EQ(app_.printed.back(), (Printed{"\nUnable to retrieve your current balance. Please "
                                          "check your connection or try again later.",
                                          "red"}));
}

TEST_F(BalanceGate, ConcurrentGatesSendOneCharge) {
  put_billing(1.0, /*card=*/true);
  // The payment takes a while; the backend then has the new balance.
  standin().on_request([this](const test_support::StandinRequest& request) {
    // The document changes as soon as the payment request arrives, so a gate that reads it from
    // then on finds 11.0, well above the trigger of 2.
    if (request.route == "take_payment") put_billing(11.0, /*card=*/true);
  });
  StandinReply slow =
      StandinReply::json(200, {{"success", true}, {"payload", {{"balance", 11.0}}}});
  // The delay keeps the first payment under way long enough for the second gate to run into it.
  slow.delay = std::chrono::milliseconds(300);
  standin().script("take_payment", slow);

  auto both = []() -> aio::Awaitable<std::vector<bool>> {
    std::vector<aio::Task<bool>> gates;
    // Both gates are spawned before either is awaited; awaiting the first one straight away would
    // run them one after the other and test nothing about overlap.
    gates.push_back(aio::spawn(ensure_balance(), "gate-1"));
    gates.push_back(aio::spawn(ensure_balance(), "gate-2"));
    std::vector<bool> results;
    for (aio::Task<bool>& g : gates)
      results.push_back(co_await g);
    co_return results;
  };
  EXPECT_EQ(run_and_drain(both()), (std::vector<bool>{true, true}));
  // Both gates let the work go on, yet there is one payment and one success event between them.
  EXPECT_EQ(charges(), (std::vector<std::string>{"10.0"}));
  EXPECT_EQ(events(), (std::vector<std::string>{R"(vm_auto_top_up_success {"amount": 10.0})"}));
}

class LowBalanceAdvice : public BillingTest {
 protected:
  // Sets no balance settings, so the advice is measured against the default trigger of 2.
  LowBalanceAdvice() { sign_in(std::chrono::hours(1)); }
};

TEST_F(LowBalanceAdvice, BelowTheDefaultTriggerOnly) {
  struct Case {
    double balance;
    std::string shown;  // empty: no advice
  };
  // The comparison uses the exact balance and only the text is rounded: 1.9999 is below 2 and gets
  // the advice, although it is shown as "$2.00". Exactly 2.0 gets none.
  const std::vector<Case> cases = {
      {2.0, ""}, {1.99, "$1.99"}, {1.9999, "$2.00"}, {-0.5, "$-0.50"}, {1500, ""}};
  for (const Case& c : cases) {
    put_billing(c.balance, /*card=*/false);
    app_.printed.clear();
    run(check_and_warn_low_balance());
    std::vector<Printed> expected;
    if (!c.shown.empty()) {
      expected.push_back({"\nYour balance (" + c.shown +
                              ") is low. We recommend increasing your balance before running the "
                              "next goal. Use the /add-funds command.",
                          "yellow"});
    }
    EXPECT_EQ(app_.printed, expected) << c.balance;
  }
  // When the balance cannot be read the advice stays silent, unlike the gate, which prints an
  // error and refuses.
  standin().script(test_support::BackendStandin::kFirestore, StandinReply::json(404, {}));
  app_.printed.clear();
  run(check_and_warn_low_balance());
  EXPECT_THAT(app_.printed, IsEmpty());
}

TEST(BalanceSettings, FallbacksApplyToWhatIsMissing) {
  TempDir dir;
  SessionFixture session(dir.path());
  EXPECT_EQ(_apply_config_defaults(), (BalanceSettings{false, 10, 2, std::chrono::seconds(3600)}));
  // Each member falls back by itself: 12.5 is kept, the text "x" gives way to 2, and the absent
  // cooldown becomes 3600 seconds.
  session.store.user_settings["balance"] =
      json::parse(R"({"auto_charge": 1, "charge_amount": 12.5, "trigger_balance": "x"})");
  // A switch that spends money is on only when it is `true`: 1 is no "on".
  EXPECT_EQ(_apply_config_defaults(),
            (BalanceSettings{false, 12.5, 2, std::chrono::seconds(3600)}));
  session.store.user_settings["balance"] = json::parse(R"({"auto_charge": ""})");
  EXPECT_FALSE(_apply_config_defaults().auto_charge);
  session.store.user_settings["balance"] = json::parse(R"({"auto_charge": true})");
  EXPECT_TRUE(_apply_config_defaults().auto_charge);
}

}  // namespace
}  // namespace vilmep::testing
