#include "vilmep/ai/tools/set_effort_estimate.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/session/state.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"

namespace vilmep::testing {
namespace {

using ai::tools::set_effort_estimate;
using ai::tools::USAGE_ERROR;

constexpr std::string_view kReceived = "Received updated developer time estimate";

class SetEffortEstimateTest : public ::testing::Test {
 protected:
  Issue& issue() { return *session_.store.workflow.issue; }
  TempDir dir_;
  SessionFixture session_{dir_.path()};
};

TEST_F(SetEffortEstimateTest, ParsesTheEstimateAndBoostsAboveSixteenHours) {
  struct Case {
    std::string name;
    std::optional<json::Json> dev_time;  // none: not given
    std::string_view answer;
    bool boost;
  };
  const std::vector<Case> cases = {
      {"small", 3, kReceived, false},
      {"at the threshold", 16, kReceived, false},
      {"above it", 16.5, kReceived, true},
      {"text", "20", kReceived, true},
      {"text with blanks and underscores", " 1_000 \n", kReceived, true},
      {"text with a unit", "20h", USAGE_ERROR, false},
      {"decimal comma", "3,5", USAGE_ERROR, false},
      {"omitted", std::nullopt, USAGE_ERROR, false},
      {"null", nullptr, USAGE_ERROR, false},
      {"true is 1.0", true, kReceived, false},
      {"negative", -40, kReceived, false},
      {"infinity", "inf", kReceived, true},
      {"NaN is not a number", "nan", USAGE_ERROR, false},
      {"a list", json::Json::array({20}), USAGE_ERROR, false},
  };
  for (const Case& c : cases) {
    issue().thinking_boost.set(std::nullopt);
    json::Json arguments = json::Json::object();
    if (c.dev_time) arguments["dev_time"] = *c.dev_time;
    EXPECT_EQ(set_effort_estimate(arguments), c.answer) << c.name;
    EXPECT_EQ(issue().thinking_boost.get(), c.boost ? std::optional<bool>(true) : std::nullopt)
        << c.name;
  }
}

TEST_F(SetEffortEstimateTest, BoostsOnlyAtDefaultThinkingAndNeverTurnsItOff) {
  issue().thinking = ThinkingLevel::MORE;
  EXPECT_EQ(set_effort_estimate({{"dev_time", 40}}), kReceived);
  EXPECT_EQ(issue().thinking_boost.get(), std::nullopt);

  issue().thinking = ThinkingLevel::DEFAULT;
  LogCapture log;
  EXPECT_EQ(set_effort_estimate({{"dev_time", 40}}), kReceived);
  EXPECT_EQ(set_effort_estimate({{"dev_time", 2.5}}), kReceived);
  EXPECT_EQ(issue().thinking_boost.get(), std::optional<bool>(true));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO [TOOL] set_effort_estimate(40)",
                                                   "INFO [TOOL] set_effort_estimate(2.5)"}));
  EXPECT_THROW(set_effort_estimate({{"hours", 3}}), std::invalid_argument);
}

}  // namespace
}  // namespace vilmep::testing
