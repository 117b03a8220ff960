/*
 * Exercises the check of a submitted final answer against a record format. A fitting answer is
 * accepted; a bad one gets a corrective text that matches a golden file, and is counted in the
 * request context. The third bad answer since start_submit_result_session, and those after it,
 * throw instead of returning a text. The log and the stored problem description are checked along
 * with the result.
 */
#include "vilmep/ai/result_checker.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "vilmep/exceptions.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/ai/result_test_formats.hpp"

namespace vilmep::ai {
namespace {

namespace fs = std::filesystem;
using ::vilmep::testing::LogCapture;
using ::vilmep::testing::read_file;
// Built from the source directory, so the files are found whatever directory the tests run in.
const fs::path kGolden = fs::path(VILMEP_SOURCE_DIR) / "tests/vilmep/ai/golden";

// Misses "slug", and carries an undeclared key at the top and inside a goal; non-ASCII input.
json::Json invalid_answer() {
  // Gives three problems: "slug" is missing, "notes" is undeclared in a goal, and "extra" is
  // undeclared at the top. They are reported as the first one "(and 2 more)".
  return json::parse(
      R"({"goals": [{"short_desc": "Caf\u00e9 \ud83d\ude00", "text": "t", "dev_time": 2,)"
      R"( "notes": "\u00fcber"}], "extra": null})");
}

json::Json valid_answer() {
  return json::parse(
      R"({"slug": "s", "goals": [{"short_desc": "d", "text": "t", "dev_time": 1}]})");
}

// Sends invalid, valid, invalid, invalid and then a non-object through one context, so the counter
// runs 1, 1, 2, 3, 4.
TEST(ResultCheckerTest, ThirdInvalidAnswerEndsTheAttempt) {
  schema::RecordPtr format = test_formats::epic_goals_format();
  RequestContext context;
  start_submit_result_session(context);
  LogCapture log;

  const std::string corrective = read_file(kGolden / "corrective_generic.txt");
  EXPECT_EQ(result_checker(invalid_answer(), *format, context), (CheckResult{false, corrective}));
  // A valid answer in between does not reset the counter, which is why the next invalid one counts
  // as the second.
  EXPECT_EQ(result_checker(valid_answer(), *format, context), (CheckResult{true, "SUCCESS"}));
  EXPECT_EQ(result_checker(invalid_answer(), *format, context), (CheckResult{false, corrective}));
  const std::string problem = R"(the field "slug" was missing (and 2 more))";
  EXPECT_EQ(context.submit_result_state, (SubmitResultState{2, problem}));
  try {
    result_checker(invalid_answer(), *format, context);
    // Reached if nothing is thrown; without it a checker that returned normally would pass
    // unnoticed.
    ADD_FAILURE() << "the third invalid answer must raise";
  } catch (const VilmepSubmitResultError& error) {
    EXPECT_EQ(std::string(error.what()), "Bad submit_result repeated 3 times.");
  }
  try {
    // The count keeps rising after the throw, so the message now says 4. A value that is no object
    // at all is counted in the same way.
    result_checker(json::Json("not a map"), *format, context);
    ADD_FAILURE() << "every further invalid answer must raise";
  } catch (const VilmepSubmitResultError& error) {
    EXPECT_EQ(std::string(error.what()), "Bad submit_result repeated 4 times.");
  }
  // What was wrong is logged, and kept for the user should the attempt end.
  const std::string missing_slug = "INFO The final answer does not fit EpicGoals: " + problem;
  // The full log in order. Each bad answer adds a warning and a line with its problem, the third
  // and fourth also add the text of the error thrown, and the valid answer adds nothing.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARNING Bad final response received",
                missing_slug,
                "WARNING Bad final response received",
                missing_slug,
                "WARNING Bad final response received",
                missing_slug,
                "WARNING Bad submit_result repeated 3 times.",
                "WARNING Bad final response received",
                "INFO The final answer does not fit EpicGoals: it was not valid: Input "
                "should be a valid dictionary or instance of EpicGoals",
                "WARNING Bad submit_result repeated 4 times.",
            }));

  // A new session starts the count again, so the same bad answer is refused with a text instead of
  // an exception.
  start_submit_result_session(context);
  EXPECT_FALSE(result_checker(invalid_answer(), *format, context).accepted);
}

TEST(ResultCheckerTest, CorrectiveTextShowsTheFamilysToolShape) {
  schema::RecordPtr format = test_formats::epic_goals_format();
  const std::pair<std::optional<LlmFamily>, const char*> cases[] = {
      {LlmFamily::OPENAI, "corrective_openai.txt"},
      {LlmFamily::GEMINI, "corrective_gemini.txt"},
      {std::nullopt, "corrective_generic.txt"},
  };
  for (const auto& [family, golden] : cases) {
    SCOPED_TRACE(golden);
    // A fresh context per family keeps every case at its first bad answer; with a shared one, the
    // third case would throw.
    RequestContext context;
    start_submit_result_session(context);
    EXPECT_EQ(result_checker(invalid_answer(), *format, context, family).text,
              read_file(kGolden / golden));
  }
}

TEST(ResultCheckerTest, ValidAnswerTouchesNoCounterAndAMissingCounterStartsFresh) {
  schema::RecordPtr format = test_formats::epic_goals_format();
  RequestContext context;
  LogCapture log;
  EXPECT_TRUE(result_checker(valid_answer(), *format, context).accepted);
  // The valid answer does not even create a counter when no session was started.
  EXPECT_FALSE(context.submit_result_state);
  EXPECT_TRUE(log.lines().empty());
  // With no counter present, the first bad answer creates one at 1.
  EXPECT_FALSE(result_checker(invalid_answer(), *format, context).accepted);
  EXPECT_EQ(context.submit_result_state,
            (SubmitResultState{1, R"(the field "slug" was missing (and 2 more))"}));
}

}  // namespace
}  // namespace vilmep::ai
