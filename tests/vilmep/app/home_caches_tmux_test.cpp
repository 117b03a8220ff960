// The caches of the project's own home in the built program on a real terminal, signed in, with
// models behind the backend stand-in: what a goal's confined test command put into ~/.cache is
// still there for the next session's goal, and nothing is said about removing it.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

#include "vilmep/confinement/confined_home.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/goal_scripts.hpp"
#include "tests/support/program_in_tmux.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_support::delta;
using test_support::plan_result;
using test_support::RelayModels;
using test_support::TmuxSession;

class HomeCachesTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    program_.sign_in(25.0);
    git_.init(project());
    // The project's test fills a cache once, as a toolchain's first build does.
    testing::write_file(project() / "check.sh",
                        "mkdir -p \"$HOME/.cache/tool\"\n"
                        "[ -f \"$HOME/.cache/tool/built\" ] || date +%s%N > "
                        "\"$HOME/.cache/tool/built\"\n");
    const Json config = {{"auto_commit", false},
                         {"testing", {{"enabled", true}, {"command", "sh check.sh"}}}};
    testing::write_file(project() / ".vilmeprc", config.dump(2));
    testing::write_file(project() / ".vilmepignore", ".vilmep/\n.vilmepignore\n");
    git_.run(project(), {"add", "."});
    git_.run(project(), {"commit", "-qm", "A project with a test"});
  }

  fs::path project() const { return program_.project(); }
  TmuxSession& tmux() { return program_.tmux(); }
  // The project's own home, as the program finds it with its HOME.
  fs::path own_home() const {
    testing::ScopedEnv env;
    env.set("HOME", program_.home().string());
    return confined_home_path(fs::canonical(project())).value_or(fs::path());
  }
  // The mark a goal's look leaves beside the home while it is held.
  fs::path mark() const {
    const fs::path home = own_home();
    return home.parent_path() / (home.filename().string() + ".goal-look");
  }

  void expect_screen(const std::string& needle) {
    ASSERT_TRUE(tmux().wait_for(needle, true, std::chrono::seconds(240)))
        << "waiting for: " << needle << "\n"
        << tmux().screen() << program_.stderr_text();
  }

  // One session: a goal that writes `greeting` into hello.txt, its test run confined, then quit.
  void session(const std::string& greeting) {
    RelayModels& m = *program_.models;
    test_support::script_planning(m, plan_result("1. Greet.", {"hello.txt"}));
    m.tool_calls["GoalDeltas"] = {test_support::save_file("hello.txt", greeting)};
    m.results["GoalDeltas"] = {{"deltas", {delta("hello.txt", "Greets.")}}};
    m.texts = {"Add a greeting"};
    program_.start("--no-index", 140, 150);  // tall: the whole goal stays on screen
    ASSERT_NO_FATAL_FAILURE(expect_screen("successfully logged in"));
    tmux().type("/goal");
    tmux().keys("Enter");
    ASSERT_NO_FATAL_FAILURE(expect_screen("Please enter your goal."));
    tmux().type("Add a greeting file #full-auto");
    tmux().keys("C-s");
    ASSERT_NO_FATAL_FAILURE(expect_screen("Task completed! Vil on!"));
    EXPECT_EQ(testing::read_file(project() / "hello.txt"), greeting);
    screens_ += tmux().screen();
    tmux().keys("C-q");
    ASSERT_NO_FATAL_FAILURE(expect_screen("status=0"));
  }

  testing::GitSandbox git_;  // before the program: its pane inherits the git settings
  testing::ProgramInTmux program_;
  std::string screens_;  // what each session showed at its goal's end
};

TEST_F(HomeCachesTmux, TheNextSessionsGoalFindsWhatTheLastOneCached) {
  ASSERT_NO_FATAL_FAILURE(session("hi\n"));
  const fs::path cached = own_home() / ".cache/tool/built";
  ASSERT_TRUE(fs::exists(cached)) << "the test's cache is in the project's own home";
  const std::string first = testing::read_file(cached);
  EXPECT_FALSE(fs::exists(mark())) << "no mark of the goal outlives the session";

  ASSERT_NO_FATAL_FAILURE(session("hello\n"));
  EXPECT_EQ(testing::read_file(cached), first) << "the second session's test found it";
  EXPECT_EQ(screens_.find("vilmep removed"), std::string::npos) << screens_;
  EXPECT_FALSE(fs::exists(mark()));
}

}  // namespace
}  // namespace vilmep
