/*
 * Checks that submit_result returns its arguments as indented JSON, logs each accepted call, and
 * throws for arguments that are not an object.
 */
#include "vilmep/ai/tools/submit_result.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace vilmep::ai::tools {
namespace {

using ::vilmep::testing::LogCapture;

TEST(SubmitResultToolTest, LogsTheCallAndAnswersTheArgumentsAsJson) {
  LogCapture log;
  EXPECT_EQ(submit_result(json::Json::object()), "{}");
  EXPECT_EQ(
      submit_result(json::parse(R"({"z": "it's", "a": [1, 2.5, true, null, {"k": "\u00e9"}]})")),
      "{\n  \"z\": \"it's\",\n  \"a\": [\n    1,\n    2.5,\n    true,\n    null,\n    {\n"
      "      \"k\": \"\\u00e9\"\n    }\n  ]\n}");
  // The log writes values in Python style, with True, None and single quotes unless the text holds
  // an apostrophe, and leaves é unescaped.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO [TOOL] submit_reult({})",
                                                   "INFO [TOOL] submit_reult({'z': \"it's\", 'a': "
                                                   "[1, 2.5, True, None, {'k': '\xc3\xa9'}]})"}));
  EXPECT_THROW(submit_result(json::Json::array()), std::invalid_argument);
}

}  // namespace
}  // namespace vilmep::ai::tools
