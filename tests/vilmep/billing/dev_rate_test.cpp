#include "vilmep/billing/dev_rate.hpp"

#include <gtest/gtest.h>

#include "vilmep/config/settings_store.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/session_fixture.hpp"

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

TEST(FormatHours, HoursAndMinutes) {
  EXPECT_EQ(format_hours_to_h_m(1.5), "1h 30m");
  EXPECT_EQ(format_hours_to_h_m(0.01), "0h 1m");
  EXPECT_EQ(format_hours_to_h_m(26.999), "27h 0m");
  EXPECT_EQ(format_hours_to_h_m(-2), "0h 0m");
}

}  // namespace
}  // namespace vilmep
