// The failing-test probe with real test commands under /bin/sh and scripted models behind the
// real gateway.
#include "vilmep/steps/failing_test_probe.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/checkpoints/delta_list.hpp"
#include "vilmep/models/reply_schemas.hpp"

#include "tests/support/cancel_once.hpp"
#include "tests/support/error_chain.hpp"
#include "tests/support/scripted_providers.hpp"
#include "tests/vilmep/steps/execution_steps_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Files = std::vector<FailedTestFile>;

// Runs real shell commands through the failing-test probe and checks when it asks a model, what it
// sends and how model failures surface. The fixture's probe helper runs one command, keeps its
// exit status and returns the failing files. Tests that probe install scripted providers first,
// because a failed run leads to a model request, and then read the recorded calls. Three results
// are kept apart: no value when no run took place, an empty list when there is nothing to report,
// and a filled list when the model names files.
const json::Json kTwoFiles = json::parse(
    R"({"test_files": [{"filepath": "tests/test_a.py", "why_failed": "- test_x: off by one"},)"
    R"( {"filepath": "tests/test_b.py", "why_failed": "- test_y: raises"}]})");

class FailingTestProbe : public ExecutionStepTest {
 protected:
  // The failing files of one probe; none when it answered no run.
  std::optional<Files> probe(const std::string& command, bool filter = true) {
    const std::optional<TestRun> probed = run(failing_test_probe(command, {.filter = filter}));
    // Returns before status_ is written, so the status of an earlier probe survives. A test that
    // compares it over several probes has to reset it first.
    if (!probed) return std::nullopt;
    status_ = probed->result.returncode;
    return probed->failing;
  }
  std::optional<int> status_;  // the exit status of the last run the probe answered
};

// A run whose program the shell cannot find is a settings problem: no model can mend it.
TEST_F(FailingTestProbe, OnlyAFailedRunAsksTheModel) {
  // The exit status decides, not the output: the second case prints FAILED but exits 0 and so
  // counts as passing. Status 127 is the shell's sign for a command it cannot find; that gives an
  // empty list and a warning. The cases without a run give no value instead.
  const struct {
    const char* what;
    std::string command;
    std::optional<Files> result;
    std::string runs;
    std::string log_line;
    bool root_missing = false;
    std::optional<int> status = std::nullopt;
  } cases[] = {
      {"no command", "", std::nullopt, "", ""},
      {"the tests pass, whatever they say", record("tests") + "echo FAILED", Files{}, "tests\n",
       "INFO No failing tests", false, 0},
      {"the run cannot start", record("tests") + "exit 0", std::nullopt, "",
       "WARNING Failed to run tests", /*root_missing=*/true},
      {"the program is not found", record("tests") + "vilmep-no-such-test ./...", Files{},
       "tests\n",
       "WARNING The test command was not found: " + record("tests") + "vilmep-no-such-test ./...",
       false, 127},
  };
  // The answer names two files, so a request made by mistake would show both in the result and in
  // the call count checked after the loop.
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer(kTwoFiles); });
  for (const auto& c : cases) {
    start_case();
    // Has to follow start_case(), which creates the root again. Without a root the shell does not
    // start, so even the recording part of the command leaves no line.
    if (c.root_missing) std::filesystem::remove_all(root());
    status_.reset();
    EXPECT_EQ(probe(c.command), c.result) << c.what;
    EXPECT_EQ(status_, c.status) << c.what;
    EXPECT_EQ(runs(), c.runs) << c.what;
    // A case without an expected line demands a silent log; the others allow further lines beside
    // the expected one.
    if (c.log_line.empty()) {
      EXPECT_TRUE(log_.lines().empty()) << c.what;
    } else {
      EXPECT_THAT(log_.lines(), Contains(c.log_line)) << c.what;
    }
  }
  EXPECT_TRUE(providers.calls().empty());
  EXPECT_TRUE(app_.printed.empty());
}

// The test command runs confined: a file outside the project is not there for it, so the run
// fails and nothing of the file reaches the model. Unconfined, the same run passes.
TEST_F(FailingTestProbe, TheTestCommandRunsConfined) {
  const TempDir elsewhere;
  write_file(elsewhere / "secret.txt", "token-outside\n");
  // The command holds the file's path but not its content, so finding the content in the prompt
  // could only mean that the command had read the file.
  const std::string command = "cat '" + (elsewhere / "secret.txt").string() + "'";
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer(kTwoFiles); });
  EXPECT_EQ(probe(command), (Files{{"tests/test_a.py", "- test_x: off by one"},
                                   {"tests/test_b.py", "- test_y: raises"}}));
  ASSERT_EQ(providers.calls().size(), 1u);
  EXPECT_THAT(providers.calls()[0].prompt, Not(HasSubstr("token-outside")));

  // The same command now exits 0, so the list is empty and the call count stays at 1: a passing
  // run asks no model.
  get_state().user_settings["confinement"]["enabled"] = false;
  EXPECT_EQ(probe(command), Files{});
  EXPECT_EQ(providers.calls().size(), 1u);
}

TEST_F(FailingTestProbe, AFailedRunIsExtractedForTheGoal) {
  issue().goal = "Fix the parser";
  // The prompt is expected to state this text under its goal heading in place of the shorter
  // original.
  issue().clarified_goal = "Fix the parser and its tests";
  issue().deltas = {{"src/parser.py", false, "Handle empty input."}};
  issue().llm_family = LlmFamily::XAI;
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer(kTwoFiles); });
  // The doubled backslash reaches the shell as \n, which printf turns into a line break. In the
  // prompt's JSON the command therefore shows an escaped backslash, while stdout shows an escaped
  // line break.
  const std::optional<Files> files = probe("printf '2 failed\\n'; exit 1");
  EXPECT_EQ(files, (Files{{"tests/test_a.py", "- test_x: off by one"},
                          {"tests/test_b.py", "- test_y: raises"}}));
  ASSERT_EQ(providers.calls().size(), 1u);
  const ProviderCallRecord& call = providers.calls()[0];
  expect_first_model(call.model, LlmPurpose::FAILING_TESTS, LlmFamily::XAI);
  EXPECT_EQ(call.params.response_format, reply_schemas::FailedTestFilesList());
  // The extraction works from the prompt alone, so the request offers the model no tools.
  EXPECT_FALSE(call.params.tools);
  EXPECT_EQ(call.prompt,
            "\n# Task\nExtract the list of failing test files from the provided test output "
            "below; a\nfailing test file is any file that contains a test that fails. This "
            "list\nshould be filtered as per the filtering instructions provided below.\n\nFor "
            "each filtered failing test file, construct a bulleted list in markdown\nof which "
            "tests in the file failed together with a short explanation of\nwhy it failed.\n\n"
            "Executed Test Command: `printf '2 failed\\n'; exit 1`\n\n# Test Output\n```json\n"
            "{\n  \"command\": \"printf '2 failed\\\\n'; exit 1\",\n  \"stdout\": \"2 "
            "failed\\n\",\n  \"stderr\": \"\",\n  \"returncode\": 1,\n  \"error\": null,\n  "
            "\"timed_out\": false\n}\n```\n\n# Filtering Instructions\n\nFilter the list of test "
            "files based on the following logic:\n\n  - If the stated goal below doesn't mention "
            "anything about which tests\n    should be run or fixed, then only include test files "
            "with tests that\n    cover the modified files listed below.\n\n  - If the stated "
            "goal mentions which tests or test files should be\n    considered, then use the "
            "instructions in the goal to filter the list\n    accordingly.\n\n  - If test files "
            "are in the modified files list, then always include\n    these test files in the "
            "list.\n\n  - Never include test files if all the tests in the file pass.\n\n## "
            "Modified Files\n" +
                collate_deltas(issue().deltas) +
                "\n\n## Goal\nFix the parser and its tests\n\n\n# Task Completion\nTo complete "
                "your task, you *must* call the `submit_result` tool and return\nits output as "
                "your final response.\n\nIf there are no failing tests or you are unable to "
                "identify any that meet the\nconditions that may have been mentioned above, set "
                "`test_files` to an empty array.\n");
  EXPECT_THAT(log_.lines(),
              Contains("INFO Running test command for failing-test extraction: printf '2 "
                       "failed\\n'; exit 1"));
  // The number counts test files, that is, entries in the model's answer, not single tests.
  EXPECT_THAT(log_.lines(), Contains("INFO Found 2 relevant failing tests."));
}

TEST_F(FailingTestProbe, TheFilterSectionFollowsTheGoalRecord) {
  issue().goal = "Fix it";
  // An empty clarified goal counts as none, so the section falls back to the original "Fix it".
  issue().clarified_goal = "";
  EXPECT_THAT(build_filter_section(true),
              ::testing::EndsWith("## Modified Files\nNo files were modified.\n\n## Goal\nFix "
                                  "it\n"));
  const std::string unfiltered = build_filter_section(false);
  EXPECT_EQ(unfiltered,
            "No filtering required, return the complete list of all test files with failing "
            "tests. Do not include test files where all the tests in the file pass.");

  ScriptedProviders providers(
      [](const ProviderCallRecord&) { return answer(json::parse(R"({"test_files": []})")); });
  // A status of 3 is treated like 1 in the other tests, as a failed run worth asking about. The
  // model's empty list is then a valid result, not an error.
  EXPECT_EQ(probe("exit 3", /*filter=*/false), Files{});
  EXPECT_THAT(providers.calls()[0].prompt,
              HasSubstr("# Filtering Instructions\n" + unfiltered + "\n\n# Task Completion\n"));
  // Without filtering, the goal has no bearing on the extraction and must stay out of the prompt.
  EXPECT_THAT(providers.calls()[0].prompt, Not(HasSubstr("Fix it")));
  EXPECT_THAT(log_.lines(), Contains("INFO Found 0 relevant failing tests."));
}

TEST_F(FailingTestProbe, ModelFailuresAreWrappedWithTheirCause) {
  const struct {
    const char* what;
    Responder reply;
    std::string cause;
  } cases[] = {
      {"no answer", [](const ProviderCallRecord&) { return ai::ProviderReply{}; },
       "The model gave no answer (tool-call limit reached)."},
      {"every model failed",
       [](const ProviderCallRecord&) -> ai::ProviderReply { throw std::runtime_error("down"); },
       "down"},
  };
  for (const auto& c : cases) {
    start_case();
    // Created anew for each case, as the responder differs; it must exist before the probe runs.
    ScriptedProviders providers(c.reply);
    std::exception_ptr error;
    try {
      probe("exit 1");
    } catch (...) {
      // Kept as a pointer so that the chain of nested exceptions can be read after the handler has
      // ended.
      error = std::current_exception();
    }
    const std::string message = "LLM call failed while extracting failing tests: " + c.cause;
    // Expects exactly two links: the wrapper, whose message ends with the cause's text, and then
    // the original error itself.
    EXPECT_EQ(chain_messages(error), (std::vector<std::string>{message, c.cause})) << c.what;
    EXPECT_THAT(log_.lines(), Contains(HasSubstr("ERROR " + message))) << c.what;
  }
}

TEST_F(FailingTestProbe, CancellationPassesThroughUnlogged) {
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer(kTwoFiles); },
                              /*hang=*/{0});
  // Cancels only once a provider call is on record, so the cancellation arrives during the model
  // request and not while the command is running.
  EXPECT_TRUE(
      run(cancel_once(failing_test_probe("exit 1"), [&] { return !providers.calls().empty(); })));
  // Model failures are logged as errors and wrapped; a cancellation must take neither path.
  EXPECT_THAT(log_.lines(), Not(Contains(HasSubstr("ERROR"))));
}

}  // namespace
}  // namespace vilmep::testing
