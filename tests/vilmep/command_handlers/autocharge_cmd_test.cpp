#include "vilmep/command_handlers/autocharge_cmd.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/config/config_baseline.hpp"
#include "vilmep/config/settings_store.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"

namespace vilmep::command_handlers {
namespace {

namespace fs = std::filesystem;
using testing::FakeTerminalApp;
using testing::Printed;
using testing::read_file;
using testing::ScopedEnv;
using testing::SessionFixture;
using testing::TempDir;

constexpr const char* kUsage =
    "Usage: /auto-charge <on|off|status> [charge_amount trigger_balance]";

class AutoChargeCmd : public ::testing::Test {
 protected:
  AutoChargeCmd() {
    env_.set("HOME", home_.path().string());
    session_.store.user_settings =
        config::ensure_default_user_settings(json::parse(R"({"balance": {"auto_charge": true,
            "charge_amount": 10, "trigger_balance": 2, "charge_cooldown": 3600}})"));
  }
  json::Json& balance() { return session_.store.user_settings["balance"]; }
  // The balance section as saved in ~/.vilmep.json, or null when nothing was saved.
  json::Json saved_balance() const {
    const fs::path file = home_.path() / ".vilmep.json";
    if (!fs::exists(file)) return nullptr;
    return json::parse(read_file(file))["balance"];
  }

  TempDir home_;
  TempDir project_;
  ScopedEnv env_;
  FakeTerminalApp app_;
  SessionFixture session_{project_.path(), &app_};
};

TEST_F(AutoChargeCmd, StatusShowsTheSettingsAndTheBareCommandItsUsage) {
  const std::vector<Printed> status = {{"\nAuto-charge status:", "bold"},
                                       {"  Enabled        : on", "default"},
                                       {"  Charge Amount  : $10.00", "default"},
                                       {"  Trigger Balance: $2.00", "default"}};
  for (const std::vector<std::string>& params :
       std::vector<std::vector<std::string>>{{}, {"status"}, {"STATUS"}, {"status", "10", "2"}}) {
    app_.printed.clear();
    autocharge_cmd(session_.command_context(), params);
    std::vector<Printed> expected = status;
    if (params.empty()) expected.push_back({std::string("\n") + kUsage, "default"});
    EXPECT_EQ(app_.printed, expected) << params.size();
  }
  EXPECT_EQ(saved_balance(), nullptr);

  balance().erase("auto_charge");
  balance()["charge_amount"] = "lots";
  app_.printed.clear();
  autocharge_cmd(session_.command_context(), {});
  EXPECT_EQ(app_.printed[1].text, "  Enabled        : off");
  EXPECT_EQ(app_.printed[2].text, "  Charge Amount  : $10.00") << "not a number: the default";

  // A stored amount below the minimum is shown as it is charged, and named.
  for (const auto& [stored, shown] : std::vector<std::pair<double, std::string>>{
           {-10, "-$10.00"}, {3, "$3.00"}}) {
    balance()["charge_amount"] = stored;
    app_.printed.clear();
    autocharge_cmd(session_.command_context(), {"status"});
    EXPECT_EQ(app_.printed[2].text, "  Charge Amount  : $5.00 (the setting's " + shown +
                                        " is below the $5.00 minimum, which is charged instead)");
  }
}

TEST_F(AutoChargeCmd, OnWithAmountsStoresAndSavesThem) {
  autocharge_cmd(session_.command_context(), {"On", "12.5", "3"});
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nAuto-charge settings updated successfully:", "green"},
                                  {"  Enabled        : on", "default"},
                                  {"  Charge Amount  : $12.50", "default"},
                                  {"  Trigger Balance: $3.00", "default"}}));
  const json::Json expected = json::parse(
      R"({"auto_charge": true, "charge_amount": 12.5, "trigger_balance": 3.0,
          "charge_cooldown": 3600})");
  EXPECT_EQ(balance(), expected);
  EXPECT_EQ(saved_balance(), expected);
  EXPECT_EQ(json::dumps_line(saved_balance()),
            R"({"auto_charge": true, "charge_amount": 12.5, "trigger_balance": 3.0, )"
            R"("charge_cooldown": 3600})");

  autocharge_cmd(session_.command_context(), {"on", "5", "1"});
  EXPECT_EQ(balance()["charge_amount"], 5.0);
  EXPECT_EQ(balance()["trigger_balance"], 1.0);
  autocharge_cmd(session_.command_context(), {"on", "1e1", "2"});
  EXPECT_EQ(balance()["charge_amount"], 10.0);

  // Amounts are stored as they are charged and shown: cut to whole cents.
  app_.printed.clear();
  autocharge_cmd(session_.command_context(), {"on", "12.3456789", "5.999"});
  EXPECT_EQ(saved_balance()["charge_amount"], 12.34);
  EXPECT_EQ(saved_balance()["trigger_balance"], 5.99);
  EXPECT_EQ(balance()["charge_amount"], 12.34);
  ASSERT_EQ(app_.printed.size(), 4u);
  EXPECT_EQ(app_.printed[2].text, "  Charge Amount  : $12.34");
  EXPECT_EQ(app_.printed[3].text, "  Trigger Balance: $5.99");
}

TEST_F(AutoChargeCmd, OffWithoutAmountsKeepsTheStoredOnes) {
  json::Json& b = balance();
  b["charge_amount"] = 3;  // below what may be typed, kept as it is
  b.erase("trigger_balance");
  autocharge_cmd(session_.command_context(), {"OFF"});
  EXPECT_EQ(b["auto_charge"], false);
  EXPECT_EQ(b["charge_amount"], 3.0);
  EXPECT_TRUE(b["charge_amount"].is_number_float());
  EXPECT_EQ(b["trigger_balance"], 2.0);
  EXPECT_EQ(saved_balance()["auto_charge"], false);
}

TEST_F(AutoChargeCmd, RefusalsChangeNothing) {
  struct Case {
    std::vector<std::string> params;
    std::vector<Printed> printed;
  };
  const std::string usage = kUsage;
  const std::vector<Case> cases = {
      {{"Foo"}, {{"\nError: unknown sub-command 'foo'.", "red"}, {usage, "white"}}},
      {{"on", "10"},
       {{"\nError: Charge amount and trigger balance must be provided together or not at all. " +
             usage,
         "red"}}},
      {{"on", "10", "2", "3"},
       {{"\nError: Charge amount and trigger balance must be provided together or not at all. " +
             usage,
         "red"}}},
      {{"on", "ten", "2"},
       {{"\nError: Invalid charge amount 'ten'. Must be a number. " + usage, "red"}}},
      {{"on", "inf", "2"},
       {{"\nError: Invalid charge amount 'inf'. Must be a number. " + usage, "red"}}},
      // A number too large is over the limit, not "no number".
      {{"on", "1e308", "10"},
       {{"\nError: Charge amount is over the limit of $90,000,000,000,000.00.", "red"}}},
      {{"on", "10", "1e400"},
       {{"\nError: Trigger balance is over the limit of $90,000,000,000,000.00.", "red"}}},
      {{"on", "4.99", "2"}, {{"\nError: Charge amount must be at least $5.00.", "red"}}},
      {{"on", "3", "x"}, {{"\nError: Charge amount must be at least $5.00.", "red"}}},
      {{"on", "10", "nan"},
       {{"\nError: Invalid trigger balance 'nan'. Must be a number. " + usage, "red"}}},
      {{"off", "10", "0.99"}, {{"\nError: Trigger balance must be at least $1.00.", "red"}}},
  };
  const json::Json before = session_.store.user_settings;
  for (const Case& c : cases) {
    app_.printed.clear();
    autocharge_cmd(session_.command_context(), c.params);
    EXPECT_EQ(app_.printed, c.printed) << c.params[0];
  }
  EXPECT_EQ(session_.store.user_settings, before);
  EXPECT_EQ(saved_balance(), nullptr);
}

TEST_F(AutoChargeCmd, UnloadedSettingsAreAnError) {
  for (json::Json settings : {json::Json::object(), json::parse(R"({"theme": "dark"})"),
                              json::parse(R"({"balance": 5})")}) {
    session_.store.user_settings = settings;
    app_.printed.clear();
    autocharge_cmd(session_.command_context(), {"on", "10", "2"});
    EXPECT_EQ(app_.printed, (std::vector<Printed>{{"\nError: Application configuration not loaded "
                                                   "correctly.",
                                                   "red"}}));
    EXPECT_EQ(session_.store.user_settings, settings);
  }
}

}  // namespace
}  // namespace vilmep::command_handlers
