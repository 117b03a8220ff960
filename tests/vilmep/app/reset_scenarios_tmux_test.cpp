// The built program in tmux, interrupted in the middle of a goal: the reset key at the goal's
// questions, while a model request is pending, after the code writer wrote its files, while a
// slow test command runs and while the commit waits for its title; a kill -9 followed by a
// restart in the same project and HOME, which names the killed goal; SIGTERM and SIGHUP while a
// command of the goal runs; the terminal closed after a goal ran.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "base/json/json.hpp"
#include "base/text/pystr.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/goal_scripts.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/program_in_tmux.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::TmuxSession;

constexpr const char* kResetScenarioLine = "Vilmep has been reset, enter a command to continue.";
constexpr const char* kCompleted = "Task completed! Vil on!";

// A goal run under tmux may take minutes on a loaded machine.
constexpr test_support::Wait kResetScenariosWait{.patience = 120s, .every = 100ms};

bool process_alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

class ResetScenarios : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    make_project();
    program_.sign_in(25.0);
    // A confined command's writes in the project show only once it ends: the slow commands note
    // their pids in a folder the confinement lets them write directly.
    const fs::path settings = program_.home() / ".vilmep.json";
    json::Json saved = json::Json::parse(testing::read_file(settings));
    saved["confinement"] = {{"write_folders", json::Json::array({pids_.path().string()})}};
    testing::write_file(settings, saved.dump(2));
  }

  // The script that starts a sleep, notes its pid and its own, and waits.
  std::string slow_script() const {
    const std::string pids = pids_.path().string();
    return "sleep 600 &\necho $! > '" + pids + "/sleep.pid'\necho $$ > '" + pids +
           "/sh.pid'\nwait\n";
  }

  // A git repository holding app.txt ("old"), made anew.
  void make_project() {
    fs::remove_all(project());
    fs::create_directories(project());
    for (const char* noted : {"sh.pid", "sleep.pid"})
      fs::remove(pids_ / noted);
    git_.init(project());
    testing::write_file(project() / "app.txt", "old\n");
    git_.run(project(), {"add", "app.txt"});
    git_.run(project(), {"commit", "-q", "-m", "app"});
  }

  fs::path project() const { return program_.project(); }
  TmuxSession& tmux() { return program_.tmux(); }
  std::string seen() { return tmux().screen() + program_.stderr_text(); }

  // A goal that rewrites app.txt and adds hello.txt; the set-up summarises app.txt.
  void script_goal() {
    auto& m = *program_.models;
    m.results["Summaries"] = {{"summaries",
                               {{{"summary", "The app."},
                                 {"short_summary", "App"},
                                 {"dependencies", json::Json::array()},
                                 {"functions", json::Json::array()},
                                 {"filepath", "app.txt"}}}}};
    test_support::script_planning(
        m, test_support::plan_result("1. Rewrite app.txt and add the greeting.",
                                     {"app.txt", "hello.txt"}, 1));
    m.tool_calls["GoalDeltas"] = {test_support::save_file("app.txt", "new\n"),
                                  test_support::save_file("hello.txt", "hi\n")};
    m.results["GoalDeltas"] = {{"deltas",
                                {test_support::delta("app.txt", "Rewrote it."),
                                 test_support::delta("hello.txt", "Greets.")}}};
    m.texts = {"Add a greeting"};
  }

  // Starts the program signed in and submits `goal` at the goal prompt.
  void start_goal(const std::string& goal) {
    program_.start("", 100, 60);  // tall enough to keep the welcome on screen
    ASSERT_TRUE(tmux().wait_for("Welcome to Vilmep!")) << seen();
    ASSERT_TRUE(tmux().wait_for("successfully logged in as ann@example.com")) << seen();
    ASSERT_NO_FATAL_FAILURE(submit_goal(goal));
  }

  // Submits `goal` at the goal prompt of a running program.
  void submit_goal(const std::string& goal) {
    tmux().type("/clear");
    tmux().keys("Enter");
    ASSERT_TRUE(tmux().wait_for("Please enter your goal.", false)) << seen();
    tmux().type("/goal");
    tmux().keys("Enter");
    ASSERT_TRUE(tmux().wait_for("Please enter your goal.")) << seen();
    tmux().type(goal);
    tmux().keys("C-s");
  }

  // Waits until the model has been asked for `format` at least `times` times.
  ::testing::AssertionResult asked_for(const std::string& format, std::ptrdiff_t times = 1) {
    return eventually(
        [&] {
          const std::vector<std::string> asked = program_.models->asked();
          return std::count(asked.begin(), asked.end(), format) >= times;
        },
        kResetScenariosWait);
  }

  // Presses the reset key, then shows that the prompt takes a command.
  void reset_and_expect_a_usable_prompt() {
    tmux().keys("C-r");
    ASSERT_TRUE(tmux().wait_for(kResetScenarioLine)) << seen();
    tmux().type("/help");
    tmux().keys("Enter");
    ASSERT_TRUE(tmux().wait_for("Ctrl+R to reset Vilmep.")) << seen();
  }

  // Every file of the project that git sees as changed or new, outside .vilmep.
  std::string changed_files() {
    std::string out;
    for (const std::string& line :
         text::splitlines(git_.run(project(), {"status", "--porcelain", "-uall"}))) {
      if (line.find(".vilmep") == std::string::npos) out += line + "\n";
    }
    return out;
  }

  // What the goal's checkpoints say about `path`: "new" when it did not exist before the goal,
  // else the content they saved; "" when no checkpoint captured it.
  std::string checkpointed(const std::string& path) {
    const fs::path root = project() / ".vilmep/checkpoints";
    if (!fs::is_directory(root)) return "";
    for (const fs::directory_entry& checkpoint : fs::directory_iterator(root)) {
      const fs::path manifest = checkpoint.path() / "checkpoint_manifest.jsonl";
      if (!fs::exists(manifest)) continue;
      for (const std::string& line : text::splitlines(testing::read_file(manifest))) {
        const json::Json entry = json::Json::parse(line);
        if (entry["filepath"] != path) continue;
        if (entry["is_new"] == true) return "new";
        return testing::read_file(checkpoint.path() / "files" / path);
      }
    }
    return "";
  }

  // The id a running command wrote, as this host sees it (test_support::host_pid).
  pid_t read_pid(const fs::path& file) {
    return test_support::host_pid(static_cast<pid_t>(std::stol(testing::read_file(file))),
                                  project());
  }

  // The program's process: the one child of the pane's shell.
  pid_t program_pid() {
    const std::string shell = text::strip(tmux().tmux("display-message -p '#{pane_pid}'"));
    const std::string children =
        text::strip(testing::read_file("/proc/" + shell + "/task/" + shell + "/children"));
    if (children.empty()) ADD_FAILURE() << "no program under the pane's shell";
    return children.empty() ? -1 : static_cast<pid_t>(std::stol(children));
  }

  // The user saves `users` in `file` while the goal waits for its model, the program is killed,
  // and it starts again in the same project and HOME: the screen once it named the killed goal
  // and the files changed since the goal wrote them ("" after a failure, which is reported).
  std::string users_edit_then_kill_and_restart(const fs::path& file, const std::string& users) {
    testing::write_file(file, users);
    const pid_t pid = program_pid();
    if (pid <= 0 || ::kill(pid, SIGKILL) != 0 || !test_support::dies_within(pid, 60s)) {
      ADD_FAILURE() << "the program could not be killed";
      return "";
    }
    program_.start("", 200, 60);  // wide enough to keep each line whole
    if (!tmux().wait_for("did not finish") ||
        !tmux().wait_for("Take the goal's edits out of them by hand")) {
      ADD_FAILURE() << seen();
      return "";
    }
    return tmux().screen();
  }

  // Waits until slow.sh has written the pids of its shell and of the sleep it waits for.
  ::testing::AssertionResult slow_command_started() {
    return eventually(
        [&] {
          // Each file exists, empty, a moment before its pid is written into it.
          return fs::exists(pids_ / "sh.pid") && fs::exists(pids_ / "sleep.pid") &&
                 !testing::read_file(pids_ / "sleep.pid").empty() &&
                 !testing::read_file(pids_ / "sh.pid").empty();
        },
        kResetScenariosWait);
  }

  testing::GitSandbox git_;
  testing::ProgramInTmux program_;
  testing::TempDir pids_;
};

TEST_F(ResetScenarios, ResetWhilePlanningLeavesTheProjectAsItWas) {
  script_goal();
  program_.models->set_delay("Proposal", 10min);
  ASSERT_NO_FATAL_FAILURE(start_goal("Add a greeting #full-auto"));
  ASSERT_TRUE(asked_for("Proposal")) << seen();
  ASSERT_NO_FATAL_FAILURE(reset_and_expect_a_usable_prompt());
  EXPECT_EQ(testing::read_file(project() / "app.txt"), "old\n");
  EXPECT_EQ(changed_files(), "");
}

TEST_F(ResetScenarios, ResetAtTheGoalsQuestionsGivesTheCommandPromptBack) {
  struct Step {
    std::string question;
    std::string answer;
  };
  struct Case {
    bool uninitialised;        // the project's set-up files are removed first
    std::vector<Step> before;  // questions answered before the one the reset interrupts
    std::string prompt;
  };
  const std::string init = "Do you want to proceed?";
  const std::string review = "Do you accept the proposal?";
  const std::vector<Case> cases = {
      {true, {{init, "y"}}, review},
      {false, {{review, "p"}}, "Please provide feedback on the proposed implementation plan."},
      {true, {}, init},
  };
  script_goal();
  program_.start("", 100, 60);
  ASSERT_TRUE(tmux().wait_for("successfully logged in as ann@example.com")) << seen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    if (c.uninitialised) {
      fs::remove(project() / ".vilmeprc");
      fs::remove(project() / ".vilmepignore");
    }
    ASSERT_NO_FATAL_FAILURE(submit_goal("Add a greeting"));
    for (const Step& step : c.before) {
      ASSERT_TRUE(tmux().wait_for(step.question)) << seen();
      tmux().answer(step.answer);
    }
    ASSERT_TRUE(tmux().wait_for(c.prompt)) << seen();
    // In the waiting modes Enter breaks the line: "/help" answers only in command mode.
    ASSERT_NO_FATAL_FAILURE(reset_and_expect_a_usable_prompt());
  }
  EXPECT_EQ(changed_files(), "");
}

TEST_F(ResetScenarios, ResetWhileTheCodeWriterWaitsKeepsWholeFilesAndTheNextGoalRuns) {
  script_goal();
  program_.models->set_delay("GoalDeltas", 10min);
  ASSERT_NO_FATAL_FAILURE(start_goal("Add a greeting #full-auto"));
  ASSERT_TRUE(asked_for("GoalDeltas", 2)) << seen();
  tmux().keys("C-r");
  // The reset names what the cancelled goal leaves changed.
  ASSERT_TRUE(tmux().wait_for("Restore them from the copies in .vilmep/checkpoints/")) << seen();
  const std::string screen = tmux().screen();
  // The output is drawn one column in from the edge.
  EXPECT_NE(screen.find(" The cancelled goal left these files changed:\n"
                        "   - app.txt\n"
                        "   - hello.txt (new: restoring deletes it)\n"
                        " Restore them from the copies in .vilmep/checkpoints/"),
            std::string::npos)
      << screen;
  ASSERT_NO_FATAL_FAILURE(reset_and_expect_a_usable_prompt());
  // Both writes finished before the pending request: each file is whole.
  EXPECT_EQ(testing::read_file(project() / "app.txt"), "new\n");
  EXPECT_EQ(testing::read_file(project() / "hello.txt"), "hi\n");
  EXPECT_EQ(changed_files(), " M app.txt\n?? hello.txt\n");
  EXPECT_EQ(checkpointed("app.txt"), "old\n");
  EXPECT_EQ(checkpointed("hello.txt"), "new");

  // The user takes back what the cancelled goal left; the next goal runs to its commit.
  git_.run(project(), {"checkout", "--", "app.txt"});
  fs::remove(project() / "hello.txt");
  program_.models->clear_delays();
  ASSERT_NO_FATAL_FAILURE(submit_goal("Add a greeting #full-auto #commit"));
  ASSERT_TRUE(tmux().wait_for(kCompleted, true, 240s)) << seen();
  EXPECT_EQ(git_.run(project(), {"show", "HEAD:hello.txt"}), "hi\n");
  EXPECT_EQ(changed_files(), "");
}

TEST_F(ResetScenarios, ResetDuringTheFirstSetUpRunsItAgainWithTheNextGoal) {
  script_goal();
  ASSERT_NO_FATAL_FAILURE(start_goal("Add a greeting"));
  ASSERT_TRUE(tmux().wait_for("Do you want to proceed?")) << seen();
  ASSERT_NO_FATAL_FAILURE(reset_and_expect_a_usable_prompt());
  ASSERT_TRUE(fs::exists(project() / ".vilmepignore"));  // seeded before the review

  ASSERT_NO_FATAL_FAILURE(submit_goal("Add a greeting"));
  ASSERT_TRUE(tmux().wait_for("Vilmep has not been initialised for this codebase.")) << seen();
  ASSERT_TRUE(tmux().wait_for("Do you want to proceed?")) << seen();
  const std::vector<std::string> asked = program_.models->asked();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "Summaries"), 0) << "nothing summarised yet";
  ASSERT_NO_FATAL_FAILURE(reset_and_expect_a_usable_prompt());
}

TEST_F(ResetScenarios, ResetWhileTestsRunStopsTheTestProcesses) {
  script_goal();
  testing::write_file(project() / ".vilmeprc",
                      R"({"testing": {"enabled": true, "command": "sh slow_test.sh"}})");
  testing::write_file(project() / ".vilmepignore", ".vilmep/\n");  // the set-up has run
  testing::write_file(project() / "slow_test.sh", slow_script());
  git_.run(project(), {"add", ".vilmeprc", "slow_test.sh"});
  git_.run(project(), {"commit", "-q", "-m", "tests"});
  ASSERT_NO_FATAL_FAILURE(start_goal("Add a greeting #full-auto #no-commit"));
  ASSERT_TRUE(slow_command_started()) << seen();
  const pid_t shell = read_pid(pids_ / "sh.pid");
  const pid_t sleeper = read_pid(pids_ / "sleep.pid");
  ASSERT_TRUE(process_alive(shell));
  ASSERT_NO_FATAL_FAILURE(reset_and_expect_a_usable_prompt());
  EXPECT_TRUE(eventually([&] { return !process_alive(shell); }, {.patience = 30s, .every = 100ms}))
      << "sh " << shell;
  EXPECT_TRUE(
      eventually([&] { return !process_alive(sleeper); }, {.patience = 30s, .every = 100ms}))
      << "sleep " << sleeper;
  EXPECT_EQ(testing::read_file(project() / "app.txt"), "new\n");
  EXPECT_EQ(testing::read_file(project() / "hello.txt"), "hi\n");
}

TEST_F(ResetScenarios, ResetWhileCommittingLeavesNoCommitAndNoGitLock) {
  script_goal();
  program_.models->set_delay("", 10min);  // the commit's title
  ASSERT_NO_FATAL_FAILURE(start_goal("Add a greeting #full-auto #commit"));
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<std::string> asked = program_.models->asked();
        const auto writer = std::find(asked.begin(), asked.end(), "GoalDeltas");
        return writer != asked.end() && std::find(writer, asked.end(), "") != asked.end();
      },
      kResetScenariosWait))
      << seen();
  ASSERT_NO_FATAL_FAILURE(reset_and_expect_a_usable_prompt());
  EXPECT_EQ(git_.run(project(), {"rev-list", "--count", "HEAD"}), "2\n");
  EXPECT_FALSE(fs::exists(project() / ".git/index.lock"));
  EXPECT_EQ(testing::read_file(project() / "app.txt"), "new\n");
  EXPECT_EQ(testing::read_file(project() / "hello.txt"), "hi\n");
  // The commit is built apart from git's staging area: nothing of the goal was staged.
  EXPECT_EQ(git_.run(project(), {"status", "--porcelain", "--", "app.txt", "hello.txt"}),
            " M app.txt\n?? hello.txt\n");
}

TEST_F(ResetScenarios, AKilledProgramRestartsAndRunsAGoalToTheEnd) {
  script_goal();
  program_.models->set_delay("GoalDeltas", 10min);
  ASSERT_NO_FATAL_FAILURE(start_goal("Add a greeting #full-auto #commit"));
  ASSERT_TRUE(asked_for("GoalDeltas", 2)) << seen();
  const pid_t pid = program_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The dead program leaves the terminal raw, so its shell's status line cannot be read back.
  ASSERT_TRUE(eventually([&] { return !process_alive(pid); }, {.patience = 60s, .every = 100ms}))
      << seen();

  // The user takes back what the killed goal left (as the next start advises), then runs it
  // again: nothing the dead program held stops the new run.
  git_.run(project(), {"checkout", "--", "app.txt"});
  fs::remove(project() / "hello.txt");
  program_.models->clear_delays();
  ASSERT_NO_FATAL_FAILURE(start_goal("Add a greeting #full-auto #commit"));
  ASSERT_TRUE(tmux().wait_for(kCompleted, true, 240s)) << seen();
  EXPECT_EQ(testing::read_file(project() / "hello.txt"), "hi\n");
  EXPECT_EQ(git_.run(project(), {"show", "HEAD:app.txt"}), "new\n");
  EXPECT_EQ(changed_files(), "");
  tmux().keys("C-q");
  EXPECT_TRUE(tmux().wait_for("status=0")) << seen();
}

// A goal killed during "Writing code", before and after its writes: the next start names it with
// what it left, and only a start that has told the user forgets it.
TEST_F(ResetScenarios, AKilledGoalIsNamedAtTheNextStart) {
  struct Case {
    bool writes;       // the code writer wrote its files before the kill
    std::string left;  // what the next start says it left
  };
  const std::vector<Case> cases = {
      {false, "it left no file changed."},
      {true,
       "it left these files changed:\n   - app.txt\n   - hello.txt (new: restoring deletes it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writes);
    make_project();
    script_goal();
    if (!c.writes) program_.models->tool_calls["GoalDeltas"].clear();
    program_.models->set_delay("GoalDeltas", 10min);
    // The model stand-in counts the asks of every case: this case's are those after these.
    const std::vector<std::string> earlier = program_.models->asked();
    const std::ptrdiff_t asked_before = std::count(earlier.begin(), earlier.end(), "GoalDeltas");
    ASSERT_NO_FATAL_FAILURE(start_goal("Add a greeting #full-auto"));
    ASSERT_TRUE(asked_for("GoalDeltas", asked_before + (c.writes ? 2 : 1))) << seen();
    ASSERT_TRUE(tmux().wait_for("Writing code")) << seen();
    const pid_t pid = program_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(test_support::dies_within(pid, 60s));

    const std::string named =
        "The goal \"Add a greeting\" did not finish (Vilmep was stopped "
        "during it); " +
        c.left;
    program_.start("", 200, 60);  // wide enough to keep each line whole
    ASSERT_TRUE(tmux().wait_for("did not finish")) << seen();
    EXPECT_NE(tmux().screen().find(named), std::string::npos) << seen();
    tmux().keys("C-q");
    ASSERT_TRUE(tmux().wait_for("status=0")) << seen();

    // Told once, it is not named again.
    program_.start("", 100, 60);
    ASSERT_TRUE(tmux().wait_for("Welcome to Vilmep!")) << seen();
    ASSERT_TRUE(tmux().wait_for("successfully logged in as ann@example.com")) << seen();
    tmux().keys("C-q");
    ASSERT_TRUE(tmux().wait_for("status=0")) << seen();
    EXPECT_EQ(seen().find("did not finish"), std::string::npos) << seen();
    program_.models->clear_delays();
  }
}

// A goal killed after its writes, whose file the user then changed: the next start names that
// file apart, never in advice to restore its copy (which would lose the user's line), and names
// the goal's new file with the advice that holds for it.
TEST_F(ResetScenarios, AKilledGoalsAdviceNeverRestoresOverTheUsersEdit) {
  script_goal();
  program_.models->set_delay("GoalDeltas", 10min);
  ASSERT_NO_FATAL_FAILURE(start_goal("Add a greeting #full-auto"));
  ASSERT_TRUE(asked_for("GoalDeltas", 2)) << seen();
  ASSERT_TRUE(tmux().wait_for("Writing code")) << seen();
  ASSERT_TRUE(eventually([&] { return testing::read_file(project() / "app.txt") == "new\n"; },
                         kResetScenariosWait));
  const std::string users = "new\n# the user's line\n";
  const std::string screen = users_edit_then_kill_and_restart(project() / "app.txt", users);
  ASSERT_FALSE(screen.empty());
  EXPECT_NE(screen.find("it left these files changed:\n   - hello.txt (new: restoring deletes it)\n"
                        " Restore them by deleting the new files."),
            std::string::npos)
      << seen();
  EXPECT_NE(screen.find("These files the goal wrote changed since (you, or another program); "
                        "restoring them would lose that change:\n   - app.txt"),
            std::string::npos)
      << seen();
  EXPECT_EQ(screen.find("Restore them from the copies"), std::string::npos) << seen();
  tmux().keys("C-q");
  ASSERT_TRUE(tmux().wait_for("status=0")) << seen();
  EXPECT_EQ(testing::read_file(project() / "app.txt"), users);
}

// The same over a file too large for its edits to be kept: the goal's command appends to a 9 MiB
// file, the user appends a line of their own, the program is killed. The copy lacks the user's
// line, so the next start never advises restoring it.
TEST_F(ResetScenarios, AKilledGoalsAdviceNeverRestoresALargeFileOverTheUsersEdit) {
  std::string large;
  for (int i = 0; large.size() < (std::size_t{9} << 20); ++i)
    large += "line " + std::to_string(i) + " of a generated table\n";
  testing::write_file(project() / "table.txt", large);
  git_.run(project(), {"add", "table.txt"});
  git_.run(project(), {"commit", "-q", "-m", "table"});
  script_goal();
  auto& m = *program_.models;
  // The model is given app.txt; its command writes the table, which the index passes over.
  test_support::script_planning(m, test_support::plan_result("1. Append the row.", {"app.txt"}, 1));
  m.tool_calls["GoalDeltas"] = {
      {"unrestricted_shell",
       {{"command", "printf 'goal row\\n' >> table.txt"}, {"reason", "appends the row"}}}};
  m.set_delay("GoalDeltas", 10min);
  program_.start("--no-index", 100, 60);
  ASSERT_TRUE(tmux().wait_for("successfully logged in as ann@example.com")) << seen();
  ASSERT_NO_FATAL_FAILURE(submit_goal("Append a row #full-auto #yolo"));
  ASSERT_TRUE(asked_for("GoalDeltas", 2)) << seen();
  ASSERT_TRUE(eventually(
      [&] { return testing::read_file(project() / "table.txt").ends_with("goal row\n"); },
      kResetScenariosWait))
      << seen();
  const std::string users = large + "goal row\nthe user's row\n";
  const std::string screen = users_edit_then_kill_and_restart(project() / "table.txt", users);
  ASSERT_FALSE(screen.empty());
  EXPECT_NE(screen.find("These files the goal wrote changed since (you, or another program); "
                        "restoring them would lose that change:\n   - table.txt"),
            std::string::npos)
      << seen();
  EXPECT_EQ(screen.find("Restore them from the copies"), std::string::npos) << seen();
  tmux().keys("C-q");
  ASSERT_TRUE(tmux().wait_for("status=0")) << seen();
  EXPECT_EQ(testing::read_file(project() / "table.txt"), users);
}

// The terminal closes after a goal ran to its end: the program ends as the quit key ends it.
TEST_F(ResetScenarios, AClosedTerminalEndsAProgramThatRanAGoal) {
  struct Case {
    std::string what;
    std::string config;
    std::string goal;
    std::string end;
  };
  const std::vector<Case> cases = {
      {"committed", "{}", "Add a greeting #full-auto #commit", kCompleted},
      {"tests ran", R"({"testing": {"enabled": true, "command": "sh t.sh"}})",
       "Add a greeting #full-auto #no-commit", kCompleted},
      {"tests fail", R"({"testing": {"enabled": true, "command": "sh t.sh; exit 1"}})",
       "Add a greeting #full-auto #no-commit", "Failed to complete goal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_project();
    script_goal();
    testing::write_file(project() / ".vilmeprc", c.config);
    testing::write_file(project() / ".vilmepignore", ".vilmep/\n");
    testing::write_file(project() / "t.sh", "echo ok\n");
    git_.run(project(), {"add", ".vilmeprc", "t.sh", ".vilmepignore"});
    git_.run(project(), {"commit", "-q", "-m", "t"});
    ASSERT_NO_FATAL_FAILURE(start_goal(c.goal));
    ASSERT_TRUE(tmux().wait_for(c.end, true, 240s)) << seen();
    const pid_t program = program_pid();
    ASSERT_GT(program, 0);
    tmux().tmux("kill-server");
    EXPECT_TRUE(test_support::dies_within(program, 60s));
    if (!test_support::is_dead(program)) ::kill(program, SIGKILL);
  }
}

// SIGTERM, SIGHUP, or the terminal closing, while a command of the goal runs: the code writer's
// shell command, the project's tests or the commit's hook. The program ends the command's
// processes (its shell and the sleep it waits for), as the quit key does, and exits with 128 plus
// the signal; a closed terminal is a hang-up, not an error.
TEST_F(ResetScenarios, AStopSignalEndsTheRunningCommandsProcessesAndThenTheProgram) {
  enum class Step { kTool, kTests, kCommit };
  struct Case {
    Step step;
    int signal;  // 0: the terminal's window is closed instead
  };
  const std::vector<Case> cases = {{Step::kTool, SIGTERM},   {Step::kTests, SIGTERM},
                                   {Step::kCommit, SIGTERM}, {Step::kTool, SIGHUP},
                                   {Step::kTests, SIGHUP},   {Step::kCommit, SIGHUP},
                                   {Step::kTests, 0}};
  for (const Case& c : cases) {
    const char* const running[] = {"the shell command", "the tests", "the commit's hook"};
    SCOPED_TRACE(std::string(running[static_cast<int>(c.step)]) + ", signal " +
                 std::to_string(c.signal));
    make_project();
    script_goal();
    std::string goal = "Add a greeting #full-auto #no-commit";
    json::Json config = json::Json::object();
    switch (c.step) {
      case Step::kTool:
        program_.models->tool_calls["GoalDeltas"].push_back(
            {"unrestricted_shell", {{"command", "sh slow.sh"}, {"reason", "waits"}}});
        goal += " #yolo";
        break;
      case Step::kTests:
        config["testing"] = {{"enabled", true}, {"command", "sh slow.sh"}};
        break;
      case Step::kCommit:
        goal = "Add a greeting #full-auto #commit";
        break;
    }
    testing::write_file(project() / ".vilmeprc", config.dump());
    testing::write_file(project() / ".vilmepignore", ".vilmep/\n");  // the set-up has run
    testing::write_file(project() / "slow.sh", slow_script());
    git_.run(project(), {"add", ".vilmeprc", "slow.sh"});
    git_.run(project(), {"commit", "-q", "-m", "slow"});
    if (c.step == Step::kCommit) {
      testing::write_file(project() / ".git/hooks/pre-commit", "#!/bin/sh\nexec sh slow.sh\n");
      fs::permissions(project() / ".git/hooks/pre-commit", fs::perms::owner_all);
      // The commit runs the repository's hooks only when the user asks for it.
      json::Json settings = json::parse(testing::read_file(program_.home() / ".vilmep.json"));
      settings["git"] = {{"run_hooks", true}};
      testing::write_file(program_.home() / ".vilmep.json", settings.dump(2));
    }

    ASSERT_NO_FATAL_FAILURE(start_goal(goal));
    ASSERT_TRUE(slow_command_started()) << seen();
    const pid_t shell = read_pid(pids_ / "sh.pid");
    const pid_t sleeper = read_pid(pids_ / "sleep.pid");
    ASSERT_FALSE(test_support::is_dead(sleeper));
    const pid_t program = program_pid();
    ASSERT_GT(program, 0);
    if (c.signal == 0) {
      tmux().tmux("kill-session");
      EXPECT_TRUE(test_support::dies_within(program, 60s));
      EXPECT_EQ(program_.stderr_text(), "");
    } else {
      ASSERT_EQ(::kill(program, c.signal), 0);
      EXPECT_TRUE(tmux().wait_for("status=" + std::to_string(128 + c.signal))) << seen();
      EXPECT_TRUE(test_support::is_dead(program));
    }
    // Gone by the time the program has ended; the bound covers only a slow machine's /proc.
    EXPECT_TRUE(test_support::dies_within(shell, 10s)) << "sh " << shell;
    EXPECT_TRUE(test_support::dies_within(sleeper, 10s)) << "sleep " << sleeper;
    for (const pid_t left : {shell, sleeper})
      if (!test_support::is_dead(left)) ::kill(left, SIGKILL);
  }
}

}  // namespace
}  // namespace vilmep
