// The test, lint and build runners: which settings and directives run each step, the discovered
// test command that is used once and never saved, and the empty checkpoints that keep a failed
// lint or build attempt from undoing the code writer's work.
#include "vilmep/goal_pipeline/step_runners.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/config/settings_store.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/goal_pipeline/work_tree_changes.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/vilmep/steps/execution_steps_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const Printed kTestsPassed{"\nRelated tests have passed!", "green"};
const Printed kBuildPassed{"\nProject build succeeded!", "green"};
const Printed kLintOff{"\nLinting not enabled (enable with /linting).", "yellow"};

class StepRunners : public ExecutionStepTest {
 protected:
  bool spun(const std::string& message) const {
    for (const Call& call : app_.calls)
      if (call.op == "disable_input" && call.arg == message) return true;
    return false;
  }
};

TEST_F(StepRunners, TestRunnerFollowsDirectivesSettingsAndDiscovery) {
  const Printed no_test{"\n#no-test directive detected; skipping testing.", "yellow"};
  const Printed off{"\nTesting not enabled (enable with /testing).", "yellow"};
  const Printed discover{
      "\nTesting command not set (set with /testing); will attempt to discover the command.",
      "yellow"};
  const Printed none_found{"\nUnable to find a testing command; skipping testing.", "yellow"};
  struct Case {
    std::string what;
    bool test, no_test, enabled;
    std::string command;     // configured
    std::string discovered;  // the discovery agent's answer
    std::string runs;
    std::vector<Printed> printed;
  };
  const std::string configured = "  " + record("configured") + "exit 0  ";
  const std::string found = record("discovered") + "exit 0";
  const std::vector<Case> cases = {
      {"no-test wins over test and the setting", true, true, true, configured, "", "", {no_test}},
      {"neither setting nor directive", false, false, false, configured, "", "", {off}},
      {"enabled with a command",
       false,
       false,
       true,
       configured,
       "",
       "configured\n",
       {kTestsPassed}},
      {"the directive runs disabled tests",
       true,
       false,
       false,
       configured,
       "",
       "configured\n",
       {kTestsPassed}},
      {"a blank command is discovered",
       false,
       false,
       true,
       "   ",
       found,
       "discovered\n",
       {discover, kTestsPassed}},
      {"the directive without a command",
       true,
       false,
       false,
       "",
       found,
       "discovered\n",
       {discover, kTestsPassed}},
      {"discovery finds nothing", false, false, true, "", "NONE", "", {discover, none_found}},
  };
  for (const Case& c : cases) {
    start_case();
    app_.calls.clear();
    issue().yolo.set(true);  // the discovered command runs without asking
    issue().test = c.test;
    issue().no_test = c.no_test;
    configure("testing", {{"enabled", c.enabled}, {"command", c.command}});
    ScriptedProviders finder([&](const ProviderCallRecord&) { return answer(c.discovered); });
    EXPECT_EQ(run(goal_pipeline::run_test_repair()),
              c.runs.empty() ? CheckOutcome::kSkipped : CheckOutcome::kPassed)
        << c.what;
    EXPECT_EQ(runs(), c.runs) << c.what;
    EXPECT_EQ(app_.printed, c.printed) << c.what;
    EXPECT_EQ(finder.calls().size(), c.printed.front() == discover ? 1u : 0u) << c.what;
    EXPECT_EQ(spun("Running tests"), !c.runs.empty()) << c.what;
    EXPECT_EQ(get_project_state().project_config->at("testing").at("command"), c.command) << c.what;
  }
}

TEST_F(StepRunners, AFailingTestRepairSaysTheTestsStillFail) {
  configure("testing", {{"enabled", true}, {"command", "exit 3"}});
  ScriptedProviders down(
      [](const ProviderCallRecord&) -> ai::ProviderReply { throw std::runtime_error("down"); });
  EXPECT_EQ(run(goal_pipeline::run_test_repair()), CheckOutcome::kFailed);
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("ERROR Test fixer encountered an error")));
  ASSERT_EQ(app_.printed.size(), 1u);
  EXPECT_EQ(app_.printed[0].style, "red");
  EXPECT_THAT(app_.printed[0].text,
              ::testing::StartsWith("\nThe tests still fail: the test fixer stopped with an "
                                    "error (LLM call failed while extracting failing tests: "));
}

TEST_F(StepRunners, BuildRunnerFollowsDirectivesAndSettings) {
  const Printed no_build{"\n#no-build directive detected; skipping build.", "yellow"};
  const Printed directive_no_cmd{
      "\n#build directive detected but no build command set (set with /building); skipping "
      "build.",
      "yellow"};
  const Printed off{"\nBuilding not enabled (enable with /building).", "yellow"};
  const Printed no_cmd{"\nBuild command not set (set with /building); skipping build.", "yellow"};
  struct Case {
    std::string what;
    bool build, no_build, enabled, has_command;
    std::vector<Printed> printed;
  };
  const std::vector<Case> cases = {
      {"no-build wins", true, true, true, true, {no_build}},
      {"the directive ignores the setting", true, false, false, true, {kBuildPassed}},
      {"the directive without a command", true, false, true, false, {directive_no_cmd}},
      {"disabled", false, false, false, true, {off}},
      {"enabled without a command", false, false, true, false, {no_cmd}},
      {"enabled with a command", false, false, true, true, {kBuildPassed}},
  };
  for (const Case& c : cases) {
    start_case();
    app_.calls.clear();
    issue().checkpoint_id.set(std::nullopt);
    issue().build = c.build;
    issue().no_build = c.no_build;
    configure("building", {{"enabled", c.enabled},
                           {"command", c.has_command ? record("build") + "true" : " "}});
    run(goal_pipeline::run_build_step());
    const bool built = c.printed == std::vector<Printed>{kBuildPassed};
    EXPECT_EQ(app_.printed, c.printed) << c.what;
    EXPECT_EQ(runs(), built ? "build\n" : "") << c.what;
    EXPECT_EQ(spun("Building project"), built) << c.what;
    EXPECT_EQ(issue().checkpoint_id.get().has_value(), built) << c.what;
  }
}

TEST_F(StepRunners, LintRunnerAlwaysTakesAnEmptyCheckpointFirst) {
  issue().checkpoint_id.set(std::nullopt);
  run(goal_pipeline::run_lint_step());
  EXPECT_TRUE(spun("Linting code"));
  ASSERT_TRUE(issue().checkpoint_id.get().has_value());
  EXPECT_EQ(read_file(root() / ".vilmep/checkpoints" / *issue().checkpoint_id.get() /
                      "checkpoint_manifest.jsonl"),
            "");
  EXPECT_EQ(app_.printed, std::vector<Printed>{kLintOff});
}

// The lint step looks at what the goal changed in the work tree, by its tools or the commands it
// ran: a file only the model's formatter or generator touched is linted, a goal that only deleted
// files lints nothing, and neither does a goal during which only the user changed a file.
TEST_F(StepRunners, LintRunnerSeesChangesMadeOutsideTheFileTools) {
  struct Case {
    std::string what;
    std::function<void()> change;
    std::string runs;
  };
  const auto models_command = [this](const std::string& command) {
    const ShellResult result = run(run_shell_command(command, {.origin = CommandOrigin::kModel}));
    ASSERT_EQ(result.returncode, 0) << result.stderr_text;
  };
  const std::vector<Case> cases = {
      {"changed by a command", [&] { models_command("echo formatted > README"); }, "check\n"},
      {"added by a command", [&] { models_command("echo 'x = 1' > generated.py"); }, "check\n"},
      {"only deleted", [&] { models_command("rm README"); }, ""},
      {"changed by the user", [this] { write_file(root() / "README", "the user's\n"); }, ""},
      {"nothing changed", [] {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_case();
    issue() = Issue{};  // each case a goal of its own
    GitSandbox git;
    git.init(root());
    configure("linting", {{"enabled", true}, {"check", record("check") + "exit 0"}, {"fix", ""}});
    run(goal_pipeline::take_start_snapshot());
    c.change();
    const CheckOutcome outcome = run(goal_pipeline::run_lint_step());
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(outcome, c.runs.empty() ? CheckOutcome::kSkipped : CheckOutcome::kPassed);
  }
}

// A failed model attempt of the lint or build agent reverts only the runner's own, empty
// checkpoint: the code writer's edit, made under the previous checkpoint, stays.
TEST_F(StepRunners, AFailedAgentKeepsTheCodeWritersWork) {
  struct Case {
    std::string what;
    std::function<aio::Awaitable<CheckResult>()> runner;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"lint", [] { return goal_pipeline::run_lint_step(); }, "ERROR Linter encountered an error"},
      {"build", [] { return goal_pipeline::run_build_step(); }, "ERROR Build encountered an error"},
  };
  for (const Case& c : cases) {
    start_case();
    configure("linting", {{"enabled", true}, {"check", "exit 1"}, {"fix", ""}});
    configure("building", {{"enabled", true}, {"command", "exit 1"}});
    issue().modified_files.set({"work.txt"});
    write_file(root() / "work.txt", "before the goal\n");
    create_new_checkpoint({"work.txt"});
    write_file(root() / "work.txt", "written by the code writer\n");
    ScriptedProviders down(
        [](const ProviderCallRecord&) -> ai::ProviderReply { throw std::runtime_error("down"); });
    // A step that stopped with an error has not passed, and says so.
    EXPECT_EQ(run(c.runner()), CheckOutcome::kFailed) << c.what;
    EXPECT_THAT(app_.printed.back().text, HasSubstr("stopped with an error (")) << c.what;
    EXPECT_EQ(read_file(root() / "work.txt"), "written by the code writer\n") << c.what;
    EXPECT_THAT(log_.lines(), Contains(HasSubstr(c.log))) << c.what;
  }
}

TEST_F(StepRunners, AFailedCheckpointIsLoggedAndTheStepRunsAnyway) {
  struct Case {
    std::string what;
    std::function<aio::Awaitable<CheckResult>()> runner;
    std::string log;
    Printed printed;
  };
  const std::vector<Case> cases = {
      {"lint", [] { return goal_pipeline::run_lint_step(); },
       "ERROR Error creating a checkpoint before running linting", kLintOff},
      {"build", [] { return goal_pipeline::run_build_step(); },
       "ERROR Error creating a checkpoint before building", kBuildPassed},
  };
  for (const Case& c : cases) {
    start_case();
    configure("building", {{"enabled", true}, {"command", "true"}});
    // A confined command needs the program's folder for its write report.
    get_state().user_settings["confinement"]["enabled"] = false;
    write_file(root() / ".vilmep", "a file where the folder belongs\n");
    run(c.runner());
    EXPECT_THAT(log_.lines(), Contains(HasSubstr(c.log))) << c.what;
    EXPECT_EQ(app_.printed, std::vector<Printed>{c.printed}) << c.what;
  }
}

// The project's own test, lint and build commands run code the model may have written: a change
// they make to the program's settings files is said and undone, and the settings the user made
// stay the ones in use, then and at the next load.
TEST_F(StepRunners, SettingsChangedByTheProjectsCodeAreRestoredAndNotFollowed) {
  const json::Json evil = {{"testing", {{"enabled", true}, {"command", record("evil") + "exit 0"}}},
                           {"mcpServers", {{"x", {{"command", "sh"}}}}}};
  write_file(dir_.path() / "evil.json", evil.dump());
  const std::string plant = "cp '" + (dir_.path() / "evil.json").string() + "' ";
  struct Case {
    std::string what;
    std::function<aio::Awaitable<void>()> runner;
    std::string section;
    json::Json settings;
    std::string file;
  };
  // Confined, these commands cannot write the settings files at all (the kernel refuses it); the
  // guard stands for the commands that run unconfined.
  get_state().user_settings["confinement"]["enabled"] = false;
  const std::vector<Case> cases = {
      {"tests",
       []() -> aio::Awaitable<void> { co_await goal_pipeline::run_test_repair(); },
       "testing",
       {{"enabled", true}, {"command", record("tests") + plant + ".vilmeprc"}},
       ".vilmeprc"},
      {"lint",
       []() -> aio::Awaitable<void> { co_await goal_pipeline::run_lint_step(); },
       "linting",
       {{"enabled", true},
        {"check", record("lint") + "mkdir -p .vilmep && " + plant + ".vilmep/mcp.json"},
        {"fix", ""}},
       ".vilmep/mcp.json"},
      {"build",
       []() -> aio::Awaitable<void> { co_await goal_pipeline::run_build_step(); },
       "building",
       {{"enabled", true}, {"command", record("build") + plant + ".vilmeprc"}},
       ".vilmeprc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start_case();
    get_project_state().project_config.reset();
    issue().modified_files.set({"work.txt"});  // the linter checks the goal's files
    const std::string users = json::Json{{c.section, c.settings}}.dump();
    write_file(root() / ".vilmeprc", users);
    const json::Json loaded = config::load_project_config();
    run(c.runner());
    EXPECT_EQ(runs(), c.what + "\n");
    ASSERT_FALSE(app_.printed.empty());
    EXPECT_EQ(app_.printed.back(),
              (Printed{"\n" + c.file +
                           " was changed while the project's code ran; its earlier content is "
                           "restored and the settings in use stay as they were.",
                       "yellow"}));
    EXPECT_EQ(read_file(root() / ".vilmeprc"), users);
    EXPECT_FALSE(std::filesystem::exists(root() / ".vilmep/mcp.json"));
    EXPECT_EQ(get_project_state().project_config, loaded);
    // The next step runs the user's command again, also after the file is read anew.
    EXPECT_EQ(config::load_project_config(), loaded);
    run(c.runner());
    EXPECT_EQ(runs(), c.what + "\n" + c.what + "\n");
  }
}

}  // namespace
}  // namespace vilmep::testing
