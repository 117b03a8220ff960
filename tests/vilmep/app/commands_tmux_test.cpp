// The long-running commands of the built program on a real terminal, signed in, with models
// behind the backend stand-in that answer by response format: /goal, /epic and /load-goals work
// through whole goals, /init and /reindex summarise a small project, and the reset key stops a
// /reindex. After each, the box takes the next command.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/goal_scripts.hpp"
#include "tests/support/program_in_tmux.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::eventually;
using test_support::TmuxSession;
using testing::read_file;
using testing::write_file;

// A whole goal run under tmux may take minutes on a loaded machine.
constexpr test_support::Wait kCommandsTmuxWait{.patience = 240s, .every = 200ms};

// Whether the screen shows a spinner frame (braille, U+2800 to U+28FF): the box is busy.
bool spinner_shows(const std::string& screen) {
  for (const char* lead : {"\xE2\xA0", "\xE2\xA1", "\xE2\xA2", "\xE2\xA3"})
    if (screen.find(lead) != std::string::npos) return true;
  return false;
}

// A file's summary as a model answers it for the file alone.
json::Json file_summary(const std::string& path) {
  return {{"summary", "All of " + path + "."},
          {"short_summary", path + " in short."},
          {"dependencies", json::Json::array()},
          {"functions", json::Json::array()}};
}

// The same inside a batch, which names the file.
json::Json batch_entry(const std::string& path) {
  json::Json entry = file_summary(path);
  entry["filepath"] = path;
  return entry;
}

class CommandsTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    program_.sign_in(25.0);
  }

  fs::path project() const { return program_.project(); }
  TmuxSession& tmux() { return program_.tmux(); }
  // What a failure shows: the screen, standard error, the formats asked so far and, when the
  // program logs (VILMEP_DEV_ENV=true), the end of its log.
  std::string report() {
    std::string out = tmux().screen() + program_.stderr_text() + "\nasked:";
    for (const auto& f : program_.models->asked())
      out += " [" + f + "]";
    const fs::path log = project() / ".vilmep/vilmep.log";
    if (fs::exists(log)) {
      const std::string text = read_file(log);
      out += "\nLOG:\n" + text.substr(text.size() > 6000 ? text.size() - 6000 : 0);
    }
    return out;
  }

  // Starts the program and waits until the sign-in has handed the box over.
  void start(const std::string& args) {
    program_.start(args, 120, 40);
    ASSERT_TRUE(tmux().wait_for("successfully logged in as")) << report();
    ASSERT_TRUE(idle()) << report();
  }

  // Waits until no spinner turns: the box takes keys again.
  ::testing::AssertionResult idle() {
    return eventually([this] { return !spinner_shows(tmux().screen()); }, kCommandsTmuxWait);
  }

  void enter(const std::string& command) {
    tmux().type(command);
    tmux().keys("Enter");
  }

  // The goal or epic prompt of `command`, answered with `text`.
  void submit_prompt(const std::string& command, const std::string& label,
                     const std::string& text) {
    enter(command);
    ASSERT_TRUE(tmux().wait_for("Please enter your " + label + ".")) << report();
    tmux().type(text);
    tmux().keys("C-s");
  }

  // Two small files, one in a folder; the models summarise both in one batch and describe every
  // folder in plain text.
  void script_small_project() {
    write_file(project() / "main.py", "print('hi')\n");
    write_file(project() / "app/util.py", "def util():\n    return 1\n");
    auto& m = *program_.models;
    m.results["Summaries"] = {{"summaries", {batch_entry("main.py"), batch_entry("app/util.py")}}};
    m.texts = {"A folder of Python code."};
  }

  std::size_t asked(const std::string& format) const {
    const std::vector<std::string> all = program_.models->asked();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), format));
  }

  testing::GitSandbox git_;
  testing::ProgramInTmux program_;
};

TEST_F(CommandsTmux, AFullAutoGoalWritesCommitsAndHandsTheBoxBack) {
  git_.init(project());
  test_support::script_greeting_goal(*program_.models);
  start("--no-index");
  submit_prompt("/goal", "goal", "Add a greeting file #full-auto #commit");
  ASSERT_TRUE(tmux().wait_for("Task completed! Vil on!", true, 240s)) << report();
  EXPECT_EQ(read_file(project() / "hello.txt"), "hi\n");
  EXPECT_EQ(git_.run(project(), {"log", "-1", "--format=%s"}), "Add a greeting\n");
  EXPECT_EQ(git_.run(project(), {"status", "--porcelain", "--", "hello.txt"}), "");

  ASSERT_TRUE(idle()) << report();
  enter("/dev-rate 40");
  ASSERT_TRUE(tmux().wait_for("Developer rate set to $40/h.")) << report();
  EXPECT_EQ(json::Json::parse(read_file(project() / ".vilmeprc"))["dev_rate"], 40.0);
}

TEST_F(CommandsTmux, AFullAutoEpicSavesItsGoalsFileAndWorksThroughIt) {
  test_support::script_greeting_goal(*program_.models);
  program_.models->results["EpicGoals"] = {
      {"slug", "greeting"},
      {"goals", json::Json::array(
                    {{{"short_desc", "Greet"}, {"text", "Add the greeting."}, {"dev_time", 2}}})}};
  start("--no-index");
  submit_prompt("/epic", "epic", "Greet everyone #full-auto");
  const fs::path goals = project() / ".vilmep/greeting.md";
  const std::string done =
      "# ===EPIC===\n\nGreet everyone\n\n#full-auto\n\n"
      "# ===GOAL===\n - [X] **Complete**\n\nAdd the greeting.\n\n#full-auto\n";
  ASSERT_TRUE(
      eventually([&] { return fs::exists(goals) && read_file(goals) == done; }, kCommandsTmuxWait))
      << report() << (fs::exists(goals) ? read_file(goals) : "no goals file");
  EXPECT_EQ(read_file(project() / "hello.txt"), "hi\n");
  EXPECT_EQ(asked("EpicGoals"), 1u);
  EXPECT_EQ(asked("Proposal"), 1u);
  ASSERT_TRUE(idle()) << report();
}

TEST_F(CommandsTmux, LoadGoalsRunsEveryOpenGoalAndRefusesAPathOutsideTheProject) {
  test_support::script_greeting_goal(*program_.models);
  const std::string goal_file =
      "# ===EPIC===\n\nGreetings\n\n"
      "# ===GOAL===\n- [ ] **Complete**\n\nAdd the greeting. #full-auto\n\n"
      "# ===GOAL===\n- [ ] **Complete**\n\nCheck the greeting. #full-auto\n";
  write_file(project() / ".vilmep/plan.md", goal_file);
  write_file(project() / "../outside.md", goal_file);
  // Each goal changes the greeting: a rewrite with the same bytes would be no change.
  program_.models->tool_calls_in_turn["GoalDeltas"] = {
      {test_support::save_file("hello.txt", "hi\n")},
      {test_support::save_file("hello.txt", "hi there\n")}};
  start("--no-index");

  enter("/load-goals ../outside.md");
  ASSERT_TRUE(tmux().wait_for("Unable to load goals")) << report();
  ASSERT_TRUE(idle()) << report();
  EXPECT_EQ(program_.models->asked().size(), 0u);

  enter("/load-goals plan");
  std::string ticked = goal_file;
  for (std::size_t at = 0; (at = ticked.find("- [ ]", at)) != std::string::npos;)
    ticked.replace(at, 5, " - [X]");
  const fs::path plan = project() / ".vilmep/plan.md";
  ASSERT_TRUE(eventually([&] { return read_file(plan) == ticked; }, kCommandsTmuxWait))
      << report() << read_file(plan);
  std::vector<std::string> plans;
  for (const json::Json& request : program_.models->requests())
    if (test_support::requested_format(request) == "Proposal") plans.push_back(request.dump());
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_NE(plans[0].find("Add the greeting."), std::string::npos);
  EXPECT_NE(plans[1].find("Check the greeting."), std::string::npos);
  EXPECT_EQ(read_file(project() / "hello.txt"), "hi there\n");
  EXPECT_EQ(read_file(project() / "../outside.md"), goal_file);
  ASSERT_TRUE(idle()) << report();
}

TEST_F(CommandsTmux, LoadGoalsStopsAtAGoalWhoseEditsAllFailed) {
  git_.init(project());
  write_file(project() / "README.rst", "Usage\n");
  git_.run(project(), {"add", "README.rst"});
  git_.run(project(), {"commit", "-q", "-m", "readme"});
  auto& m = *program_.models;
  test_support::script_planning(m, test_support::plan_result("1. Document it.", {"README.rst"}));
  const json::Json failing_patch = {
      {"filepath", "README.rst"}, {"old_string", "no such text"}, {"new_string", "--count"}};
  m.tool_calls["GoalDeltas"] = {{"patch_file", failing_patch}, {"patch_file", failing_patch}};
  m.results["GoalDeltas"] = {{"deltas", {test_support::delta("README.rst", "Documented --count")}}};
  m.texts = {"Document --count"};
  const std::string goal_file =
      "# ===GOAL===\n- [ ] **Complete**\n\nDocument --count #full-auto #commit\n\n"
      "# ===GOAL===\n- [ ] **Complete**\n\nDocument --verbose #full-auto #commit\n";
  write_file(project() / ".vilmep/docs.md", goal_file);
  start("--no-index");

  enter("/load-goals docs");
  ASSERT_TRUE(tmux().wait_for("The next goal was not run.", true, 240s)) << report();
  ASSERT_TRUE(idle()) << report();
  const std::string screen = tmux().screen();
  // One failure line, with its cause; then the goal not run and how to go on.
  const std::string failed =
      "Failed to complete goal. The model reported changes, but no file was changed.";
  const std::size_t at = screen.find(failed);
  EXPECT_NE(at, std::string::npos) << screen;
  EXPECT_EQ(screen.find("Failed to complete", at + 1), std::string::npos) << screen;
  EXPECT_EQ(screen.find("No code changes were generated."), std::string::npos) << screen;
  EXPECT_NE(screen.find("run /load-goals docs.md again"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Task completed!"), std::string::npos) << screen;
  EXPECT_EQ(read_file(project() / ".vilmep/docs.md"), goal_file);
  EXPECT_EQ(asked("Proposal"), 1u) << "the second goal never starts" << report();
  EXPECT_EQ(git_.run(project(), {"rev-list", "--count", "HEAD"}), "2\n");
}

TEST_F(CommandsTmux, InitAndReindexSummariseTheProject) {
  script_small_project();
  program_.models->results["FileSummaryModel"] = file_summary("app/util.py");
  start("");

  enter("/init");
  ASSERT_TRUE(tmux().wait_for("Do you want to proceed?")) << report();
  ASSERT_TRUE(idle()) << report();
  tmux().answer("y");
  ASSERT_TRUE(tmux().wait_for("Codebase initialised successfully!", true, 240s)) << report();
  EXPECT_EQ(program_.models->asked(), (std::vector<std::string>{"Summaries", ""})) << report();
  const std::string batch = program_.models->requests().at(0).dump();
  EXPECT_NE(batch.find("print('hi')"), std::string::npos) << batch;
  EXPECT_NE(batch.find("def util():"), std::string::npos) << batch;
  EXPECT_TRUE(fs::is_regular_file(project() / ".vilmeprc"));
  ASSERT_TRUE(idle()) << report();

  write_file(project() / "app/util.py", "def util():\n    return 2\n");
  enter("/reindex");
  ASSERT_TRUE(tmux().wait_for("Codebase index is up-to-date.", true, 240s)) << report();
  EXPECT_EQ(program_.models->asked(),
            (std::vector<std::string>{"Summaries", "", "FileSummaryModel", ""}));
  EXPECT_NE(program_.models->requests().at(2).dump().find("return 2"), std::string::npos);
  ASSERT_TRUE(idle()) << report();
}

TEST_F(CommandsTmux, TheResetKeyStopsAReindex) {
  script_small_project();
  write_file(project() / ".vilmepignore", ".vilmep/\n.vilmepignore\n");  // as /init leaves it
  program_.models->set_delay("Summaries", 300s);
  start("");

  enter("/reindex");
  ASSERT_TRUE(eventually([&] { return asked("Summaries") == 1; }, kCommandsTmuxWait)) << report();
  tmux().keys("C-r");
  ASSERT_TRUE(tmux().wait_for("Vilmep has been reset")) << report();
  ASSERT_TRUE(idle()) << report();
  EXPECT_EQ(tmux().screen().find("Codebase index is up-to-date."), std::string::npos);
  EXPECT_EQ(tmux().screen().find("error occurred"), std::string::npos);

  // The stopped run is over and stored nothing: a new one is not refused and starts afresh.
  program_.models->set_delay("Summaries", 0s);
  enter("/reindex");
  ASSERT_TRUE(tmux().wait_for("Codebase index is up-to-date.", true, 240s)) << report();
  EXPECT_EQ(tmux().screen().find("already in progress"), std::string::npos);
  EXPECT_EQ(program_.models->asked(), (std::vector<std::string>{"Summaries", "Summaries", ""}));
}

}  // namespace
}  // namespace vilmep
