// /load-goals with real goals files, folders and symbolic links in a temporary project, the real
// goals-file reader and goal sequencer, and a stand-in for the goal workflow.
#include "vilmep/command_handlers/goals_file_cmd.hpp"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/goals/goal_sequencer.hpp"
#include "vilmep/session/state.hpp"

#include "tests/vilmep/command_handlers/command_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using command_handlers::goals_file_cmd;
using command_handlers::is_absolute_path;

// Drives goals_file_cmd on goals files written below a temporary project root and checks the
// printed lines, the goals handed on, the ticks written back and the two task fields left in the
// workflow state. The fixture swaps the goal pipeline for run_goal, which records the goal text
// and then fails, waits or reports success as the test has set it. load runs one command to its
// end. The two tests that must act in the middle of a goal spawn the command themselves and first
// wait until run_goal has recorded a text.
constexpr const char* kOpenGoals = "# ===GOAL===\n- [ ] **Complete**\nFirst goal\n";
// A lower-case x counts as done when read, while a tick written by the command is an upper-case X.
constexpr const char* kDoneGoals = "# ===GOAL===\n- [x] **Complete**\nDone goal\n";

class GoalsFileCmd : public CommandTaskTest {
 protected:
  // The root has to exist before the project state points at it. The optional second argument of
  // the pipeline is ignored, as no test here depends on it.
  GoalsFileCmd() {
    fs::create_directories(root());
    get_project_state().project_root = root();
    services().goal_sequencer.goal_pipeline = [this](std::string text, std::optional<std::string>) {
      return run_goal(std::move(text));
    };
  }

  // One level below dir_, so that dir_ itself has room for files that lie outside the project.
  fs::path root() const { return dir_ / "project"; }
  // The text is taken by value because the coroutine may outlive the caller's string while it
  // waits. It is recorded first, so a test can tell that the goal has begun even when it then
  // throws or blocks. The status is set last: a goal cancelled in the wait never reports success,
  // and its box in the file stays open.
  aio::Awaitable<void> run_goal(std::string text) {
    goals_run_.push_back(std::move(text));
    if (goal_error_) throw std::runtime_error(*goal_error_);
    if (block_goals_) co_await release_.wait();
    get_workflow_state().goal_status = GoalStatus::SUCCESS;
  }
  void load(std::vector<std::string> words) {
    // Tests call this in a loop and expect_closed looks for the first call and exactly one
    // hand-back, so the records of the previous case must go.
    app_.printed.clear();
    app_.calls.clear();
    goals_run_.clear();
    aio::run(goals_file_cmd(session_.command_context(), std::move(words)));
  }
  // Holds after success, refusal and failure alike: both task fields are empty, the input was
  // handed back once, and disabling it was the first thing the terminal was asked to do.
  void expect_closed() {
    EXPECT_FALSE(get_workflow_state().current_goals_file_reader_task.valid());
    EXPECT_FALSE(get_workflow_state().current_goals_iteration_task.valid());
    EXPECT_EQ(hand_backs(), 1);
    // ASSERT returns from this helper at once, which keeps front() from being called on an empty
    // list.
    ASSERT_FALSE(app_.calls.empty());
    EXPECT_EQ(app_.calls.front(), (Call{"disable_input", "Loading goals"}));
  }

  std::vector<std::string> goals_run_;
  std::optional<std::string> goal_error_;
  bool block_goals_ = false;
  aio::Event release_;
};

// The form of the text decides, not the host. A leading forward slash, a letter with colon and
// slash, or a double slash with both server and share is absolute. C:g.md lacks the slash after
// the colon, \\server lacks the share, and 1: is no drive letter.
TEST(GoalsFilePaths, AbsoluteOnAnyHost) {
  struct Case {
    const char* text;
    bool absolute;
  };
  for (const Case& c : {Case{"/abs.md", true}, Case{"C:\\g.md", true}, Case{"c:/g.md", true},
                        Case{"\\\\server\\share\\g.md", true}, Case{"//server/share", true},
                        Case{"C:g.md", false}, Case{"\\g.md", false}, Case{"\\\\server", false},
                        Case{"plan", false}, Case{"docs\\plan.md", false}, Case{"1:\\x", false}}) {
    EXPECT_EQ(is_absolute_path(c.text), c.absolute) << c.text;
  }
}

TEST_F(GoalsFileCmd, FindsTheFileInsideTheProjectOnly) {
  write_file(root() / ".vilmep/plan.md", kOpenGoals);
  // A decoy: if .md were added to a name that already has an extension, plan.txt would wrongly
  // find this file.
  write_file(root() / ".vilmep/plan.txt.md", kOpenGoals);
  write_file(root() / "docs/next.md", kOpenGoals);
  write_file(root() / "top.md", kOpenGoals);
  write_file(dir_ / "outside.md", kOpenGoals);
  fs::create_directories(dir_ / "elsewhere");
  // A real goals file with an open goal, so the refusal of docs/away/plan.md can only come from
  // where it lies.
  write_file(dir_ / "elsewhere/plan.md", kOpenGoals);
  fs::create_symlink(dir_ / "outside.md", root() / "link.md");
  fs::create_symlink(dir_ / "elsewhere", root() / "docs/away");

  const std::string outside = "the path must remain within the project root";
  const std::string absolute = "absolute paths are not permitted";
  // The command reports resolved paths, and the temporary folder may itself be reached through a
  // link, so the root is resolved here before the tail is added.
  const auto missing = [this](const char* path) {
    return (fs::weakly_canonical(root()) / path).string() + ": No such file or directory";
  };
  struct Case {
    const char* text;
    const char* ticked;  // the file whose goal was run and ticked; nullptr: refused
    std::string cause;   // of a refusal
  };
  // A bare name is looked up in .vilmep and gets .md if it has no extension: plan becomes
  // .vilmep/plan.md. A name with a folder part starts at the root: docs/next becomes docs/next.md.
  // The check against the root follows links, so ./link is refused although link.md itself lies
  // inside the project.
  const std::vector<Case> cases = {
      {"plan.md", ".vilmep/plan.md", ""},
      {"plan", ".vilmep/plan.md", ""},
      {"docs/next", "docs/next.md", ""},
      {"./top.md", "top.md", ""},
      {"docs/../top.md", "top.md", ""},
      {"plan.txt", nullptr, missing(".vilmep/plan.txt")},
      {"../outside.md", nullptr, outside},
      {"link.md", nullptr, missing(".vilmep/link.md")},  // a bare name is looked up in .vilmep
      {"./link", nullptr, outside},
      {"docs/away/plan.md", nullptr, outside},
      {"/abs.md", nullptr, absolute},
      {"C:\\g.md", nullptr, absolute},
      {"missing", nullptr, missing(".vilmep/missing.md")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    load({c.text});
    SCOPED_TRACE(app_.printed.empty() ? "" : app_.printed.front().text);
    expect_closed();
    if (c.ticked == nullptr) {
      EXPECT_EQ(app_.printed,
                (std::vector<Printed>{{"\nUnable to load goals: " + c.cause, "red"}}));
      EXPECT_TRUE(goals_run_.empty());
      continue;
    }
    EXPECT_TRUE(app_.printed.empty());
    EXPECT_EQ(goals_run_, (std::vector<std::string>{"First goal"}));
    EXPECT_NE(read_file(root() / c.ticked).find("- [X] **Complete**"), std::string::npos);
    // Opens the goal again, because plan.md and plan, like the two spellings of top.md, share a
    // file and the second case would find nothing left to run.
    write_file(root() / c.ticked, kOpenGoals);
  }
  // The file behind the link was neither ticked nor otherwise changed.
  EXPECT_EQ(read_file(dir_ / "outside.md"), kOpenGoals);
}

TEST_F(GoalsFileCmd, NoticesAndErrors) {
  write_file(root() / ".vilmep/done.md", kDoneGoals);
  write_file(root() / ".vilmep/empty.md", "just some notes\n");
  write_file(root() / ".vilmep/bad.md", "# ===GOAL===\n- [?] **Complete**\nA goal\n");
  const Printed usage = {
      "\nError: /load-goals requires one filename or filepath. Usage: /load-goals "
      "<filename-or-path>",
      "red"};
  struct Case {
    std::vector<std::string> words;
    Printed printed;
  };
  const std::vector<Case> cases = {
      {{}, usage},
      {{"a.md", "b.md"}, usage},
      {{"done"}, {"\nNo incomplete goals remain in 'done'.", "yellow"}},
      {{"empty.md"}, {"\nNo goals found in the file", "yellow"}},
      {{"bad.md"},
       {"\nInvalid goal file: goal 1 has invalid completion value '?'; expected blank or 'x' "
        "(line 2)",
        "red"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "no words" : c.words.front());
    load(c.words);
    EXPECT_EQ(app_.printed, (std::vector<Printed>{c.printed}));
    EXPECT_TRUE(goals_run_.empty());
    // Even a usage error passes through disabling the input and handing it back.
    expect_closed();
  }
}

// The exception ends inside the command: load would throw if it escaped through aio::run.
TEST_F(GoalsFileCmd, AnErrorOfTheRunnerIsShownWithItsText) {
  write_file(root() / ".vilmep/plan.md", kOpenGoals);
  goal_error_ = "model unavailable";
  load({"plan"});
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{
                {"\nAn error occurred during loaded goal iteration: model unavailable", "red"}}));
  EXPECT_TRUE(logged_prefix("ERROR Unexpected error during loaded goal iteration"));
  expect_closed();
}

TEST_F(GoalsFileCmd, TheResetKeyStopsTheRunnerQuietly) {
  write_file(root() / ".vilmep/plan.md", kOpenGoals);
  block_goals_ = true;
  aio::run([this]() -> aio::Awaitable<void> {
    aio::Task<> command =
        aio::spawn(goals_file_cmd(session_.command_context(), {"plan"}), "load goals");
    const std::function<bool()> running = [this] { return goals_run_.size() == 1; };
    co_await until(running);
    // release_ is never set in this test, so the command can only end through this cancellation,
    // and awaiting it must not throw.
    get_workflow_state().current_goals_file_reader_task.cancel();  // the reset action
    co_await command;
  }());
  EXPECT_TRUE(app_.printed.empty());
  EXPECT_TRUE(logged("DEBUG Loaded goal iteration was cancelled by the user."));
  EXPECT_NE(read_file(root() / ".vilmep/plan.md").find("- [ ]"), std::string::npos);
  expect_closed();
}

TEST_F(GoalsFileCmd, ANewerRunnerInTheFieldStays) {
  write_file(root() / ".vilmep/plan.md", kOpenGoals);
  block_goals_ = true;
  aio::run([this]() -> aio::Awaitable<void> {
    aio::Task<> command =
        aio::spawn(goals_file_cmd(session_.command_context(), {"plan"}), "load goals");
    const std::function<bool()> running = [this] { return goals_run_.size() == 1; };
    co_await until(running);
    aio::Event never;
    // The closure is a named local because a coroutine lambda reads its captures from the closure
    // object, which must live as long as the task runs.
    auto other = [&never]() -> aio::Awaitable<void> { co_await never.wait(); };
    const aio::Task<> newer = aio::spawn(other(), "newer runner");
    get_workflow_state().current_goals_iteration_task = newer;
    release_.set();
    co_await command;
    // The command must compare the field with its own task before emptying it, or it would drop
    // the handle of a runner it did not start.
    EXPECT_TRUE(get_workflow_state().current_goals_iteration_task == newer);
    get_workflow_state().current_goals_iteration_task = aio::Task<>();
    newer.cancel();
    // Awaiting a cancelled task throws Cancelled. The wait is still needed, so that the task has
    // unwound before never goes out of scope.
    try {
      co_await newer;
    } catch (const aio::Cancelled&) {
    }
  }());
  EXPECT_EQ(hand_backs(), 1);
}

}  // namespace
}  // namespace vilmep::testing
