// Whole goals and epics through the driver, the real runners, gateway and tools, in temporary
// git repositories: from the goal text to the commit, the context file and the goals file.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/config/settings_store.hpp"
#include "vilmep/goal_pipeline/goal_pipeline.hpp"
#include "vilmep/goals/goal_sequencer.hpp"
#include "vilmep/goals/goals_file_reader.hpp"

#include "tests/vilmep/goal_pipeline/goal_workflow_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const Printed kCompleted{"\nTask completed! Vil on! \U0001F918", "green"};
const Printed kE2eNotCommitted{"Your changes have been applied but not committed.", "yellow"};

class GoalWorkflow : public GoalWorkflowTest {
 protected:
  // A goal that writes hello.txt, planned at 3 hours.
  void greeting_goal() {
    models_.plan = proposal_plan({"hello.txt"}, 3);
    // The model reads the file first: a whole-file write over what it has not read is refused.
    models_.writes = {{"view_file", {{"filepath", "hello.txt"}}},
                      {"save_file", {{"filepath", "hello.txt"}, {"contents", "hi\n"}}}};
    models_.deltas = json::Json::array(
        {delta("hello.txt", "Added the greeting.\nIt says hi."), delta("README", "Mentioned it.")});
  }
  int commits() { return std::stoi(git({"rev-list", "--count", "HEAD"})); }
};

TEST_F(GoalWorkflow, FullAutoGoalFromTextToCommit) {
  const Printed saved =
      BillingTest::styled({{"\nPS: You saved ~3h 0m of developer time, saving you ~", "white"},
                           {"$188", "green"},
                           {" [$62.50/h]", "default"}});
  struct Case {
    std::string directives;
    bool committed;
  };
  const std::vector<Case> cases = {{"#full-auto #commit", true}, {"#full-auto #no-commit", false}};
  git_.init(root());
  for (const Case& c : cases) {
    greeting_goal();
    fs::remove(root() / "hello.txt");  // written anew by each goal
    write_file(root() / "README", "readme " + c.directives + "\n");
    const int before = commits();
    session().usage.total_dev_time = 0;
    run_goal("Add a greeting file " + c.directives);

    EXPECT_EQ(status(), GoalStatus::SUCCESS) << c.directives;
    EXPECT_EQ(read_file(root() / "hello.txt"), "hi\n") << c.directives;
    EXPECT_TRUE(printed(kCompleted)) << c.directives;
    EXPECT_EQ(app_.printed.back(), saved) << c.directives;
    EXPECT_EQ(session().usage.total_dev_time, 3.0) << c.directives;
    EXPECT_EQ(read_file(root() / ".vilmep/prev_goal_context.md"),
              "## Goal\n\nAdd a greeting file\n\n"
              "## Implementation Plan\n\n1. Write the greeting.\n\n"
              "## Code changes\n\n- hello.txt\nAdded the greeting.\nIt says hi.\n\n"
              "- README\nMentioned it.\n\n"
              "## Previous Goal Context\n\n(Not provided)")
        << c.directives;
    EXPECT_EQ(commits(), before + (c.committed ? 1 : 0)) << c.directives;
    // The change list names what the goal wrote, not README, which the model only listed.
    EXPECT_TRUE(printed({"\nhello.txt", "blue"})) << c.directives;
    EXPECT_FALSE(printed({"\nREADME", "blue"})) << c.directives;
    if (c.committed) {
      EXPECT_EQ(git({"log", "-1", "--format=%B"}),
                "Add a greeting\n"
                "\n"
                "Modified files:\n"
                "  - hello.txt\n"
                "    Added the greeting.\n"
                "    It says hi.\n");
      // The model also listed README, which the goal's tools never wrote: it stays out.
      EXPECT_EQ(git({"status", "--porcelain", "--", "hello.txt", "README"}), " M README\n");
    } else {
      EXPECT_TRUE(printed({"\nno-commit directive detected, skipping commit.", "yellow"}));
    }
  }
}

TEST_F(GoalWorkflow, CommitRowsWithoutARepositoryOrGit) {
  struct Case {
    std::string what;
    bool repository;
    bool git_on_path;
    Printed row;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"not a repository",
       false,
       true,
       {"\n#commit directive found, but this is not a git repository. Skipping commit.", "yellow"},
       "this is not a git repository"},
      {"no git program",
       true,
       false,
       {"\nGit executable missing or not in PATH; unable to commit.", "red"},
       "git is missing or not in PATH"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root() / ".git");
    if (c.repository) git_.init(root());
    TempDir empty_bin;
    ScopedEnv path;
    if (!c.git_on_path) path.set("PATH", empty_bin.path().string());
    greeting_goal();
    fs::remove(root() / "hello.txt");
    run_goal("Add a greeting file #full-auto #commit");
    EXPECT_EQ(status(), GoalStatus::SUCCESS) << c.what;
    EXPECT_TRUE(printed(c.row)) << c.what;
    // The due commit was not made: the goal's last line says so, and an unattended run's status.
    EXPECT_TRUE(printed({"\nTask completed; its changes are not committed.", "yellow"})) << c.what;
    EXPECT_FALSE(printed(kCompleted)) << c.what;
    EXPECT_EQ(get_workflow_state().goal_not_committed, c.cause) << c.what;
  }
}

TEST_F(GoalWorkflow, ADeletedThenRecreatedFileIsCommitted) {
  git_.init(root());
  write_file(root() / "old.txt", "old\n");
  git({"add", "old.txt"});
  git({"commit", "-q", "-m", "old"});
  models_.plan = proposal_plan({"old.txt"}, 1, {"old.txt"});
  models_.writes = {{"remove_file", {{"filepath", "old.txt"}}},
                    {"save_file", {{"filepath", "old.txt"}, {"contents", "new\n"}}}};
  models_.deltas = json::Json::array(
      {delta("old.txt", "Removed the old file.", true), delta("old.txt", "Wrote it anew.")});
  run_goal("Renew old.txt #full-auto #commit");
  EXPECT_EQ(status(), GoalStatus::SUCCESS);
  EXPECT_EQ(git({"show", "HEAD:old.txt"}), "new\n");
  EXPECT_EQ(git({"status", "--porcelain", "--", "old.txt"}), "");
  EXPECT_THAT(git({"log", "-1", "--format=%s"}), HasSubstr("Add a greeting"));
}

// The change records come from the model: a path outside the project or one that reads as an
// option names no file the goal changed, so it is never handed to git; the goal's own file is.
TEST_F(GoalWorkflow, ModelPathsOutsideTheProjectAreNeverStaged) {
  git_.init(root());
  write_file(dir_ / "x", "outside\n");
  for (const std::string bad : {"../x", "-f"}) {
    greeting_goal();
    models_.writes = {{"save_file", {{"filepath", "hello.txt"}, {"contents", "hi " + bad + "\n"}}}};
    models_.deltas.push_back(delta(bad, "Touched it."));
    const int before = commits();
    run_goal("Add a greeting file #full-auto #commit");
    EXPECT_EQ(status(), GoalStatus::SUCCESS) << bad;
    EXPECT_EQ(commits(), before + 1) << bad;
    EXPECT_FALSE(printed(kE2eNotCommitted)) << bad;
    EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "hello.txt\n") << bad;
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "") << bad;
    EXPECT_EQ(read_file(dir_ / "x"), "outside\n") << bad;
  }
}

TEST_F(GoalWorkflow, AFailingModelStepRevertsTheFilesToTheCheckpoint) {
  const std::string original = "keep\r\nthese bytes\tas they are";
  write_file(root() / "app.txt", original);
  models_.plan = proposal_plan({"app.txt", "new.txt"}, 2);
  models_.writes = {{"save_file", {{"filepath", "app.txt"}, {"contents", "clobbered\n"}}},
                    {"save_file", {{"filepath", "new.txt"}, {"contents", "fresh\n"}}}};
  models_.failing = {"GoalDeltas"};
  run_goal("Rewrite app.txt #full-auto");
  EXPECT_EQ(status(), GoalStatus::FAILURE);
  EXPECT_EQ(read_file(root() / "app.txt"), original);
  EXPECT_FALSE(fs::exists(root() / "new.txt"));
  EXPECT_EQ(app_.printed.back(),
            (Printed{"\nFailed to complete goal. model down for GoalDeltas", "red"}));
}

TEST_F(GoalWorkflow, TestsLeftFailingEndTheGoalAsAFailureWithItsChangesUncommitted) {
  // The tests fail, and the model that reads their output is down: the repair step stops.
  git_.init(root());
  write_file(root() / ".vilmeprc", R"({"testing": {"enabled": true, "command": "exit 3"}})");
  config::load_project_config();
  write_file(root() / "hello.txt", "hello\n");  // the user's, not yet committed
  greeting_goal();
  models_.failing = {"FailedTestFilesList"};
  const int before = commits();
  run_goal("Add a greeting file #full-auto #commit");
  EXPECT_EQ(status(), GoalStatus::FAILURE);
  EXPECT_EQ(read_file(root() / "hello.txt"), "hi\n");
  EXPECT_FALSE(printed(kCompleted));
  EXPECT_EQ(commits(), before);
  EXPECT_EQ(git({"status", "--porcelain", "--", "hello.txt"}), "?? hello.txt\n");
  const auto still_fail = std::find_if(app_.printed.begin(), app_.printed.end(), [](const auto& p) {
    return p.text.starts_with("\nThe tests still fail: ");
  });
  ASSERT_NE(still_fail, app_.printed.end());
  EXPECT_EQ(still_fail->style, "red");
  ASSERT_GE(app_.printed.size(), 3u);
  const std::vector<Printed> ending(app_.printed.end() - 3, app_.printed.end() - 1);
  EXPECT_EQ(ending,
            (std::vector<Printed>{
                {"\nFailed to complete goal. The tests do not pass.", "red"},
                {"\nThe goal left these files changed, not committed:\n  - hello.txt", "yellow"},
            }));
  // The test step started checkpoints of its own, which hold no copy: the hint names only the
  // folder that holds what the file held before the goal, kept for the last 20 goals or 14 days,
  // whichever is longer.
  const Printed& hint = app_.printed.back();
  EXPECT_EQ(hint.style, "white");
  EXPECT_THAT(hint.text, ::testing::MatchesRegex(
                             "Restore them from the copies in \\.vilmep/checkpoints/[0-9_.-]+/"
                             "files \\(kept for the last 20 goals or 14 days, whichever is "
                             "longer\\), or with git\\."));
  const std::string folder =
      hint.text.substr(std::string("Restore them from the copies in ").size());
  EXPECT_EQ(read_file(root() / folder.substr(0, folder.find(' ')) / "hello.txt"), "hello\n");
  const auto checkpoints = fs::directory_iterator(root() / ".vilmep/checkpoints");
  EXPECT_GT(std::distance(fs::begin(checkpoints), fs::end(checkpoints)), 1);
}

// A go-test-like command whose package does not compile: whatever the models answer (no failing
// file named, "DELETED" for a file that is still there, a check that runs no test), and when its
// output is piped into another program, the test command's own exit status decides, and the goal
// fails uncommitted with the end of its output shown. A test command the shell cannot find is a
// settings problem no model is asked about.
TEST_F(GoalWorkflow, AFailingTestCommandNeverReadsAsPassed) {
  // Fails to compile, except with -run, where it finds no test to run and exits 0.
  const std::string go_test =
      "case \"$*\" in *-run*) echo 'ok example.com/greet [no tests to run]'; exit 0;; esac\n"
      "echo '# example.com/greet'\n"
      "echo './greet.go:3:1: syntax error: non-declaration statement outside function body'\n"
      "echo 'FAIL example.com/greet [build failed]'\n"
      "exit 1\n";
  const json::Json named = json::Json::array(
      {{{"filepath", "greet_test.go"}, {"why_failed", "- the package does not compile"}}});
  struct Case {
    std::string what;
    std::string command;
    json::Json failing_tests;
    std::string repair_answer;
    std::string cause;
    std::string output_shown;
  };
  const std::string go = "sh gotest.sh ./...";
  const std::string compiles_not = "syntax error: non-declaration statement";
  const std::vector<Case> cases = {
      {"no failing file named", go, json::Json::array(), "", "The tests do not pass.",
       compiles_not},
      {"DELETED without deleting", go, named, "DELETED", "The tests do not pass.", compiles_not},
      {"a check that runs no test", go, named, "sh gotest.sh -run TestNothing ./...",
       "The tests do not pass.", compiles_not},
      {"a failure piped into another program", go + " 2>&1 | tail -n 5", named, "DELETED",
       "The tests do not pass.", compiles_not},
      {"the test program is not found", "vilmep-no-such-go test ./...", named, "DELETED",
       "The test command was not found (change it with /testing).",
       "vilmep-no-such-go: command not found"},
  };
  git_.init(root());
  write_file(root() / "gotest.sh", go_test);
  write_file(root() / "greet_test.go", "package greet\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(root() / ".vilmeprc",
               json::Json{{"testing", {{"enabled", true}, {"command", c.command}}}}.dump());
    config::load_project_config();
    greeting_goal();
    fs::remove(root() / "hello.txt");
    models_.test_list = c.failing_tests;
    models_.repair_answer = c.repair_answer;
    models_.asked.clear();
    const int before = commits();
    run_goal("Add a greeting file #full-auto #commit #yolo");
    EXPECT_EQ(status(), GoalStatus::FAILURE);
    EXPECT_EQ(commits(), before);
    EXPECT_TRUE(printed({"\nFailed to complete goal. " + c.cause, "red"}));
    EXPECT_FALSE(printed({"\nRelated tests have passed!", "green"}));
    EXPECT_FALSE(printed(kCompleted));
    EXPECT_TRUE(std::any_of(app_.printed.begin(), app_.printed.end(), [&](const Printed& p) {
      return p.text.starts_with("\nThe end of the output of `" + c.command + "`:") &&
             p.text.find(c.output_shown) != std::string::npos;
    }));
    EXPECT_TRUE(fs::exists(root() / "greet_test.go"));
    const bool probed =
        std::count(models_.asked.begin(), models_.asked.end(), "FailedTestFilesList") > 0;
    EXPECT_EQ(probed, c.what != "the test program is not found");
  }
}

// The build and lint commands' own exit status decides, whatever their repair agent answers: a
// build that still fails ends the goal uncommitted, a lint that still fails is committed but
// said, and a command the shell cannot find is a settings problem that no model is asked about.
TEST_F(GoalWorkflow, BuildAndLintOutcomesComeFromTheirCommands) {
  struct Case {
    std::string what;
    std::string config;
    GoalStatus status;
    bool committed;
    Printed said;
    std::string output_shown;
  };
  const std::vector<Case> cases = {
      {"the build still fails",
       R"({"building": {"enabled": true, "command": "echo 'Missing script: build' >&2; exit 1"}})",
       GoalStatus::FAILURE,
       false,
       {"\nFailed to complete goal. The build does not pass.", "red"},
       "Missing script: build"},
      {"the build command is not found",
       R"({"building": {"enabled": true, "command": "vilmep-no-such-build"}})",
       GoalStatus::FAILURE,
       false,
       {"\nFailed to complete goal. The build command was not found (change it with /building).",
        "red"},
       "vilmep-no-such-build: command not found"},
      {"the lint check fails in a pipeline",
       R"({"linting": {"enabled": true, "check": "(echo 'E501 line too long'; exit 1) | cat"}})",
       GoalStatus::SUCCESS,
       true,
       {"\nTask completed; linting still reports problems.", "yellow"},
       "E501 line too long"},
      {"the lint check still fails",
       R"({"linting": {"enabled": true, "check": "echo 'E501 line too long'; exit 1"}})",
       GoalStatus::SUCCESS,
       true,
       {"\nTask completed; linting still reports problems.", "yellow"},
       "E501 line too long"},
      {"the build fails in a pipeline",
       R"({"building": {"enabled": true, "command": "(echo 'error[E0432]: unresolved import' >&2; exit 101) 2>&1 | tail -n 5"}})",
       GoalStatus::FAILURE,
       false,
       {"\nFailed to complete goal. The build does not pass.", "red"},
       "unresolved import"},
  };
  git_.init(root());
  for (const Case& c : cases) {
    write_file(root() / ".vilmeprc", c.config);
    config::load_project_config();
    greeting_goal();
    fs::remove(root() / "hello.txt");
    // A greeting an earlier case committed is taken out, so that this goal's is a change.
    if (!git({"ls-files", "hello.txt"}).empty()) {
      git({"rm", "-q", "--cached", "hello.txt"});
      git({"commit", "-q", "-m", "Drop the greeting"});
    }
    models_.asked.clear();
    const int before = commits();
    run_goal("Add a greeting file #full-auto #commit");
    EXPECT_EQ(status(), c.status) << c.what;
    EXPECT_EQ(commits(), before + (c.committed ? 1 : 0)) << c.what;
    EXPECT_TRUE(printed(c.said)) << c.what;
    EXPECT_FALSE(printed(kCompleted)) << c.what;
    const bool output_shown = std::any_of(app_.printed.begin(), app_.printed.end(), [&](auto& p) {
      return p.text.starts_with("\nThe end of the output of `") &&
             p.text.find(c.output_shown) != std::string::npos;
    });
    EXPECT_TRUE(output_shown) << c.what;
    if (c.what == "the build command is not found") {
      EXPECT_EQ(std::count(models_.asked.begin(), models_.asked.end(), ""), 0) << c.what;
    }
  }
}

// A test command that lints first, as `npm test` often does: the tests fail on the goal's file
// until the lint fix mends it, and the tests, run again after the fix, give the verdict. A lint
// step that changed nothing, or wrote only Python's compiled files, runs no test again.
TEST_F(GoalWorkflow, TestsRunAgainAfterTheLintStepChangedFiles) {
  struct Case {
    std::string what;
    std::string lint;
    bool tested_again;
  };
  const std::vector<Case> cases = {
      {"the fix mends the file",
       R"({"enabled": true, "check": "grep -q linted hello.txt", "fix": "echo linted >> hello.txt"})",
       true},
      {"the check passes as it is", R"({"enabled": true, "check": "true"})", false},
      {"the check writes only compiled Python",
       R"({"enabled": true, "check": "mkdir -p __pycache__ pkg/__pycache__ && touch )"
       R"(__pycache__/hello.cpython-312.pyc pkg/__pycache__/m.cpython-312.pyc pkg/old.pyc"})",
       false},
  };
  git_.init(root());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tests = c.tested_again ? "grep -q linted hello.txt" : "true";
    write_file(root() / ".vilmeprc", R"({"testing": {"enabled": true, "command": ")" + tests +
                                         R"("}, "linting": )" + c.lint + "}");
    config::load_project_config();
    greeting_goal();
    fs::remove(root() / "hello.txt");
    run_goal("Add a greeting file #full-auto #no-commit");
    EXPECT_EQ(status(), GoalStatus::SUCCESS);
    EXPECT_TRUE(printed(kCompleted));
    EXPECT_EQ(printed({"\nThe lint step changed files; the tests run again.", "yellow"}),
              c.tested_again);
    EXPECT_EQ(read_file(root() / "hello.txt"), c.tested_again ? "hi\nlinted\n" : "hi\n");
  }
}

TEST_F(GoalWorkflow, GoalsWhoseEditsAllFailEndAsFailuresAndAreNotTicked) {
  git_.init(root());
  write_file(root() / "README.rst", "Usage\n");
  git({"add", "README.rst"});
  git({"commit", "-q", "-m", "readme"});
  models_.plan = proposal_plan({"README.rst"}, 1);
  const json::Json failing_patch = {
      {"filepath", "README.rst"}, {"old_string", "no such text"}, {"new_string", "--count"}};
  models_.writes = {{"patch_file", failing_patch}, {"patch_file", failing_patch}};
  models_.deltas = json::Json::array({delta("README.rst", "Documented --count")});
  const std::string goals_file =
      "# ===GOAL===\n- [ ] **Complete**\n\nDocument --count #full-auto #commit\n\n"
      "# ===GOAL===\n- [ ] **Complete**\n\nDocument --verbose #full-auto #commit\n";
  const fs::path file = root() / ".vilmep" / "docs.md";
  write_file(file, goals_file);
  const int before = commits();
  app_.printed.clear();
  const auto goal_set = std::make_shared<json::Json>(goals_file_reader(file));
  EXPECT_EQ(run_and_drain(goal_sequencer(goal_pipeline::sequencer_services(), goal_set, file)),
            EpicIterationStatus::FAILED);

  EXPECT_EQ(status(), GoalStatus::FAILURE);
  EXPECT_FALSE(printed({"No code changes were generated.", "yellow"}));
  EXPECT_FALSE(printed({"\nREADME.rst", "blue"}));
  // One failure line, with the cause; then what was not run and how to go on.
  const auto failure_lines = std::count_if(
      app_.printed.begin(), app_.printed.end(),
      [](const Printed& p) { return p.text.find("Failed to complete") != p.text.npos; });
  EXPECT_EQ(failure_lines, 1);
  EXPECT_TRUE(printed(
      {"\nFailed to complete goal. The model reported changes, but no file was changed.", "red"}));
  EXPECT_EQ(app_.printed.back(),
            (Printed{"\nThe next goal was not run. Fix the cause, then run /load-goals docs.md "
                     "again: goals ticked complete are skipped.",
                     "yellow"}));
  EXPECT_FALSE(printed(kCompleted));
  EXPECT_EQ(read_file(file), goals_file);
  EXPECT_EQ(commits(), before);
  EXPECT_EQ(std::count(models_.asked.begin(), models_.asked.end(), "GoalDeltas"), 1)
      << "the second goal never starts";
  EXPECT_EQ(git({"status", "--porcelain", "--", "README.rst"}), "");
}

TEST_F(GoalWorkflow, AFullAutoEpicWritesItsGoalsFile) {
  models_.epic_goals = {
      {"slug", "My Epic: Auth/Login page!"},
      {"goals",
       json::Json::array(
           {{{"short_desc", "Login"}, {"text", "Add the login page."}, {"dev_time", 4}}})}};
  const std::string expected =
      "# ===EPIC===\n\nBuild the login page\n\n#full-auto\n\n"
      "# ===GOAL===\n- [ ] **Complete**\n\nAdd the login page.\n\n#full-auto\n";
  for (const std::string name : {"Login-page.md", "Login-page_1.md"}) {
    run_goal("Build the login page #full-auto", /*epic=*/true);
    EXPECT_EQ(status(), GoalStatus::SUCCESS) << name;
    EXPECT_EQ(app_.printed.back(),
              (Printed{"\nEpic goals created and saved. Vil on! \U0001F918", "green"}));
    EXPECT_EQ(read_file(root() / ".vilmep" / name), expected) << name;
    ASSERT_TRUE(get_workflow_state().epic.has_value());
    EXPECT_THAT(get_workflow_state().epic->at("file").get<std::string>(), HasSubstr(name));
  }
  EXPECT_EQ(std::count(models_.asked.begin(), models_.asked.end(), "GoalDeltas"), 0);
  EXPECT_FALSE(printed(kCompleted));
}

}  // namespace
}  // namespace vilmep::testing
