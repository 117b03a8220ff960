#include "vilmep/billing/dev_rate.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/config/settings_store.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

using testing::SessionFixture;
using testing::TempDir;

class DevRate : public ::testing::Test {
 protected:
  TempDir dir_;
  SessionFixture session_{dir_.path()};
};

TEST_F(DevRate, DevRateComesFromTheProjectConfiguration) {
  EXPECT_EQ(get_dev_rate(), 50);
  get_project_state().project_config = json::parse(R"({"dev_rate": null})");
  EXPECT_EQ(get_dev_rate(), 50);
  get_project_state().project_config = json::parse(R"({"dev_rate": 72.5})");
  EXPECT_EQ(get_dev_rate(), 72.5);
  get_project_state().project_config = json::parse(R"({"dev_rate": -1})");
  EXPECT_EQ(get_dev_rate(), 50);
}

TEST_F(DevRate, ReadsTheLoadedProjectConfiguration) {
  json::Json& config = config::load_project_config();
  config["dev_rate"] = 80;
  EXPECT_EQ(get_dev_rate(), 80);
}

// dev_rate in .vilmeprc follows the rule of every money value: over the limit, below a cent or
// no number, it is named at load (file, member, value) and the default rate is used; a rate with
// a fraction of a cent is used in whole cents, as it is shown.
TEST(DevRateSetting, FollowsTheRuleOfEveryMoneyValue) {
  struct Case {
    std::string held;
    std::string named;  // what the yellow line says after the file and the member; "" for none
    double used;
  };
  const std::vector<Case> cases = {
      {"1e308", "holds 1e+308, which is over the limit of $90,000,000,000,000.00", 50},
      {"1e400", "holds Infinity, which is over the limit of $90,000,000,000,000.00", 50},
      {"-50", "holds -50, which is not a positive amount", 50},
      {"0.004", "holds 0.004, which is not a positive amount", 50},
      {"\"40\"", "holds \"40\", which is not a number", 50},
      {"0.015", "", 0.01},
      {"62.5", "", 62.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    TempDir dir;
    testing::FakeTerminalApp app;
    SessionFixture session(dir.path(), &app);
    testing::write_file(dir.path() / ".vilmeprc", R"({"dev_rate": )" + c.held + "}");
    config::load_project_config();
    EXPECT_EQ(get_dev_rate(), c.used);
    std::vector<testing::Printed> named;
    if (!c.named.empty()) {
      named.push_back({"\n`" + (dir.path() / ".vilmeprc").string() + "`: \"dev_rate\" " + c.named +
                           "; the default is used instead.",
                       "yellow"});
    }
    EXPECT_EQ(app.printed, named);
  }
}

TEST(FormatHours, HoursAndMinutes) {
  EXPECT_EQ(format_hours_to_h_m(1.5), "1h 30m");
  EXPECT_EQ(format_hours_to_h_m(0.01), "0h 1m");
  EXPECT_EQ(format_hours_to_h_m(26.999), "27h 0m");
  EXPECT_EQ(format_hours_to_h_m(-2), "0h 0m");
}

}  // namespace
}  // namespace vilmep
