// Interactive goals in the built program on a real terminal, signed in, with models behind the
// backend stand-in and a real git repository as the project: questions answered in the box, the
// plan reviewed through every choice, the project's test, lint and build commands failing until
// the model repairs what they check, and a goal launched from the chat.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/goal_scripts.hpp"
#include "tests/support/program_in_tmux.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test_support::delta;
using test_support::plan_result;
using test_support::RelayModels;
using test_support::save_file;
using test_support::TmuxSession;

// Plays whole goals through the program's terminal interface and checks the outcome on three
// sides: the screen, the requests the models received, and the git repository. A test writes the
// project's config and fills RelayModels with replies before it calls start(), then alternates
// between waiting for a text and sending keys. Waiting before typing keeps the input in step with
// the program. The helpers that assert return void and are wrapped in ASSERT_NO_FATAL_FAILURE,
// since a failed ASSERT leaves just the helper and the test would otherwise carry on.
bool screen_contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Scripts an edit for a repair step, which swaps just the faulty text, such as "version=0" for
// "version=1".
RelayModels::ToolCall patch_file(const std::string& path, const std::string& old_text,
                                 const std::string& new_text) {
  return {"patch_file", {{"filepath", path}, {"old_string", old_text}, {"new_string", new_text}}};
}

class GoalScenariosTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so neither the sign-in nor the repository set-up
    // runs, and the test body is skipped too.
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    program_.sign_in(25.0);
    git_.init(project());
  }

  fs::path project() const { return program_.project(); }
  TmuxSession& tmux() { return program_.tmux(); }

  // The project as the set-up leaves it, with `config` as its .vilmeprc.
  void set_up_project(const std::string& config) {
    testing::write_file(project() / ".vilmeprc", config);
    testing::write_file(project() / ".vilmepignore", ".vilmep/\n.vilmepignore\n");
  }
  RelayModels& models() { return *program_.models; }

  // Config files and scripted replies are put in place before this call. It returns once the login
  // message shows, so typing can begin right after it.
  void start() {
    program_.start("--no-index", 140, 60);
    ASSERT_TRUE(tmux().wait_for("successfully logged in")) << tmux().screen();
  }

  // Waits for `needle`, failing the test with the screen when it does not come.
  void expect_screen(const std::string& needle) {
    // Allows up to two minutes for a text, because several model turns and shell commands may run
    // before it appears. The screen in the message shows where the program stopped.
    ASSERT_TRUE(tmux().wait_for(needle, true, std::chrono::seconds(120)))
        << "waiting for: " << needle << "\n"
        << tmux().screen();
  }

  // Waits until the plan review takes a key, then presses `key`.
  void choose(const std::string& key) {
    // Fits the plan review only. The permission prompt offers Y, G, D and R instead, so the repair
    // test waits for that one itself and answers it directly.
    ASSERT_NO_FATAL_FAILURE(expect_screen("Press 'Y' or 'G' or 'P' to make your choice"));
    tmux().answer(key);
  }

  // The command line is sent with Enter, but the goal box is sent with C-s, as are the other text
  // boxes in these tests.
  void submit_goal(const std::string& goal) {
    tmux().type("/goal");
    tmux().keys("Enter");
    ASSERT_NO_FATAL_FAILURE(expect_screen("Please enter your goal."));
    tmux().type(goal);
    tmux().keys("C-s");
  }

  // The requests made so far for `format`, each as its JSON text.
  std::vector<std::string> requests_for(const std::string& format) const {
    std::vector<std::string> found;
    // The two lists run in parallel: asked[i] names the reply format of requests[i]. For example,
    // requests_for("Proposal") gives the planning requests in the order they were made.
    const std::vector<std::string> asked = program_.models->asked();
    const std::vector<Json> requests = program_.models->requests();
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (asked[i] == format) found.push_back(requests[i].dump());
    }
    return found;
  }

  // %B prints subject and body together, so one comparison covers the title, the file list and the
  // explanations.
  std::string last_commit_message() { return git_.run(project(), {"log", "-1", "--format=%B"}); }

  // The exit status of `command` run by /bin/sh in the project.
  int sh(const std::string& command) const {
    // The && keeps the command from running elsewhere when cd fails; the line then ends with cd's
    // non-zero status. Quoting the path keeps blanks in it from splitting it.
    const std::string line = "cd " + test_support::shell_quote(project().string()) + " && " +
                             command + " >/dev/null 2>&1";
    const int status = std::system(line.c_str());
    // An exit status lies between 0 and 255, so -1 stands apart for a shell that was ended by a
    // signal or could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::GitSandbox git_;  // before the program: its pane inherits the git settings
  testing::ProgramInTmux program_;
};

// The route is: one round of questions, a refined goal, a second round that asks nothing, then
// three plans. The first plan is answered by editing the goal (g), the second by feedback (p), and
// the third is accepted (y).
TEST_F(GoalScenariosTmux, QuestionsAndEveryReviewChoiceLeadToTheAcceptedPlanCommitted) {
  set_up_project(R"({"auto_commit": true})");
  RelayModels& m = models();
  m.results["Selections"] = {{"files", Json::array()}};
  // One reply for each round. The first asks a single question, to which the program adds its
  // catch-all as Q2. The empty second reply ends the clarification.
  m.results_in_turn["Questions"] = {{{"questions", {"Which language should it greet in?"}}},
                                    {{"questions", Json::array()}}};
  m.results["ClarifiedGoal"] = {{"clarified_goal", "Add a greeting file in English."}};
  // The plans differ only in the word to write, so the checks below can tell which of them is on
  // the screen or inside a request.
  m.results_in_turn["Proposal"] = {plan_result("1. Write hi to hello.txt.", {"hello.txt"}),
                                   plan_result("1. Write HI to hello.txt.", {"hello.txt"}),
                                   plan_result("1. Write HELLO to hello.txt.", {"hello.txt"})};
  m.tool_calls["GoalDeltas"] = {save_file("hello.txt", "HELLO\n")};
  m.results["GoalDeltas"] = {{"deltas", {delta("hello.txt", "Greets loudly.")}}};
  // Becomes the subject line of the commit, as the commit message check below shows.
  m.texts = {"Add a loud greeting"};
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(submit_goal("Add a greeting file"));

  ASSERT_NO_FATAL_FAILURE(expect_screen("Q1: Which language should it greet in?"));
  tmux().type("English");
  tmux().keys("C-s");
  ASSERT_NO_FATAL_FAILURE(expect_screen("A1: English"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Q2: Is there anything else you'd like to add?"));
  // Sends the box with nothing typed, which is recorded as the answer "No".
  tmux().keys("C-s");
  ASSERT_NO_FATAL_FAILURE(expect_screen("A2: No"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("has been updated based on your clarifications"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("No further clarification needed."));
  const std::vector<std::string> refinements = requests_for("ClarifiedGoal");
  // One round was answered, so one refinement was requested. The empty second round must not cause
  // another.
  ASSERT_EQ(refinements.size(), 1u);
  EXPECT_TRUE(screen_contains(refinements[0], "English")) << refinements[0];

  ASSERT_NO_FATAL_FAILURE(expect_screen("1. Write hi to hello.txt."));
  ASSERT_NO_FATAL_FAILURE(choose("g"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Please edit the goal"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Add a greeting file in English."));
  // The box already holds the refined goal and typing continues at its end, hence the leading
  // blank. The result is "Add a greeting file in English. Shout it.", which plans[1] is checked
  // for.
  tmux().type(" Shout it.");
  tmux().keys("C-s");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Here's the revised proposal:"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("1. Write HI to hello.txt."));

  ASSERT_NO_FATAL_FAILURE(choose("p"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Please provide feedback on the proposed implementation"));
  tmux().type("Spell the whole word.");
  tmux().keys("C-s");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Here's a revised proposal:"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("1. Write HELLO to hello.txt."));

  ASSERT_NO_FATAL_FAILURE(choose("y"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Changes committed to branch 'main'."));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Task completed! Vil on!"));

  const std::vector<std::string> plans = requests_for("Proposal");
  ASSERT_EQ(plans.size(), 3u);
  // Index 1 is the request made after the goal edit and index 2 the one made after the feedback.
  // The latter must carry both the feedback and the plan it is about, or the model would not know
  // what to revise.
  EXPECT_TRUE(screen_contains(plans[1], "Add a greeting file in English. Shout it.")) << plans[1];
  EXPECT_TRUE(screen_contains(plans[2], "Spell the whole word.")) << plans[2];
  EXPECT_TRUE(screen_contains(plans[2], "1. Write HI to hello.txt.")) << plans[2];
  const std::vector<std::string> writes = requests_for("GoalDeltas");
  ASSERT_FALSE(writes.empty());
  // The writing step has to receive the accepted third plan, not one of the two that were turned
  // down.
  EXPECT_TRUE(screen_contains(writes[0], "1. Write HELLO to hello.txt.")) << writes[0];

  EXPECT_EQ(testing::read_file(project() / "hello.txt"), "HELLO\n");
  EXPECT_EQ(last_commit_message(),
            "Add a loud greeting\n\nModified files:\n  - hello.txt\n    Greets loudly.\n");
  // Empty output means that hello.txt has no uncommitted change. The path limits the check, so
  // other files in the project do not affect it.
  EXPECT_EQ(git_.run(project(), {"status", "--porcelain", "--", "hello.txt"}), "");
}

// The project's checks, each a real shell command that fails on what the goal writes: the tests
// want "hello" in hello.txt, the linter no trailing blank in greet.sh, the build version 1 in
// app.conf. The model mends each in its repair step, the tests through a shell command that the
// user grants.
TEST_F(GoalScenariosTmux, FailingTestsLintAndBuildAreRepairedBeforeTheCommit) {
  const std::string test_cmd = "sh tests/check.sh";
  const std::string lint_cmd = "sh lint.sh";
  const std::string build_cmd = "grep -qx version=1 app.conf";
  // With -x the whole line has to match, so the "hi" that the model writes first fails and "hello"
  // passes.
  testing::write_file(project() / "tests/check.sh", "grep -qx hello hello.txt\n");
  // The ! turns grep's result round: finding a trailing blank gives a failing status, finding none
  // gives 0.
  testing::write_file(project() / "lint.sh", "! grep -q ' $' greet.sh\n");
  testing::write_file(project() / "app.conf", "version=0\n");
  // Committed before the goal starts, so the check scripts do not count as its changes, and
  // app.conf is a tracked file by the time the build repair edits it.
  git_.run(project(), {"add", "."});
  git_.run(project(), {"commit", "-qm", "Checks"});
  const Json config = {{"auto_commit", true},
                       {"testing", {{"enabled", true}, {"command", test_cmd}}},
                       {"linting", {{"enabled", true}, {"check", lint_cmd}, {"fix", "true"}}},
                       {"building", {{"enabled", true}, {"command", build_cmd}}}};
  set_up_project(config.dump(2));

  RelayModels& m = models();
  m.results["Selections"] = {{"files", Json::array()}};
  m.results["Proposal"] = plan_result("1. Greet.", {"hello.txt", "greet.sh"});
  // Both files are wrong on purpose: "hi" fails the test command, and the blank after "hello"
  // fails the linter.
  m.tool_calls["GoalDeltas"] = {save_file("hello.txt", "hi\n"),
                                save_file("greet.sh", "echo hello \n")};
  m.results["GoalDeltas"] = {
      {"deltas", {delta("hello.txt", "Greets."), delta("greet.sh", "Says it.")}}};
  m.results["FailedTestFilesList"] = {
      {"test_files", {{{"filepath", "tests/check.sh"}, {"why_failed", "- says hi"}}}}};
  // An entry holds a text that identifies the turn, the tool calls to make in it, and the closing
  // reply. The test repair closes with the test command itself, the other two with "SUCCESS".
  m.plain_turns = {
      {"TEST_REPAIR_INSTRUCTIONS",
       {{"unrestricted_shell", {{"command", "echo hello > hello.txt"}, {"reason", "Say hello."}}}},
       test_cmd},
      {"You are a linting assistant", {patch_file("greet.sh", "hello \n", "hello\n")}, "SUCCESS"},
      {"You are a build assistant", {patch_file("app.conf", "version=0", "version=1")}, "SUCCESS"},
  };
  m.texts = {"Add a greeting"};
  // The lint command is left out here because greet.sh is first written by the goal. On a missing
  // file grep reports an error, which the ! would turn into success.
  ASSERT_NE(sh(test_cmd), 0);
  ASSERT_NE(sh(build_cmd), 0);

  ASSERT_NO_FATAL_FAILURE(start());
  // No Questions reply is scripted in this test, so the tag is needed to go straight to the plan.
  ASSERT_NO_FATAL_FAILURE(submit_goal("Greet the user #no-clarify"));
  ASSERT_NO_FATAL_FAILURE(choose("y"));
  // The shell command scripted for the test repair waits here for the user. Until it is granted,
  // hello.txt keeps "hi" and the tests cannot pass.
  ASSERT_NO_FATAL_FAILURE(expect_screen("Vilmep needs your permission"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Press 'Y' or 'G' or 'D' or 'R' to make your choice"));
  tmux().answer("g");
  ASSERT_NO_FATAL_FAILURE(expect_screen("tests/check.sh: PASSED"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Linting checks have passed!"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Build succeeded!"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Changes committed to branch 'main'."));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Task completed! Vil on!"));

  EXPECT_EQ(sh(test_cmd), 0);
  EXPECT_EQ(sh(lint_cmd), 0);
  EXPECT_EQ(sh(build_cmd), 0);
  // The first test run fails and is analysed once. The run after the repair passes, so no second
  // analysis is requested.
  EXPECT_EQ(requests_for("FailedTestFilesList").size(), 1u);
  // What the goal changed is what differs in the work tree: the build repair's app.conf too.
  EXPECT_EQ(last_commit_message(),
            "Add a greeting\n\nModified files:\n  - hello.txt\n    Greets.\n\n  - greet.sh\n    "
            "Says it.\n\n  - app.conf\n    No explanation was given for this change.\n");
  // HEAD:path reads the committed content, so these three checks prove that the repairs went into
  // the commit and not just into the work tree.
  EXPECT_EQ(git_.run(project(), {"show", "HEAD:hello.txt"}), "hello\n");
  EXPECT_EQ(git_.run(project(), {"show", "HEAD:greet.sh"}), "echo hello\n");
  EXPECT_EQ(git_.run(project(), {"show", "HEAD:app.conf"}), "version=1\n");
}

TEST_F(GoalScenariosTmux, AGoalLaunchedFromTheChatRunsAndTheChatGoesOn) {
  set_up_project(R"({"auto_commit": true})");
  RelayModels& m = models();
  m.results["Selections"] = {{"files", Json::array()}};
  m.results["Proposal"] = plan_result("1. Write hi to hello.txt.", {"hello.txt"});
  m.tool_calls["GoalDeltas"] = {save_file("hello.txt", "hi\n")};
  m.results["GoalDeltas"] = {{"deltas", {delta("hello.txt", "Greets.")}}};
  // The first turn calls start_goal, which leaves the chat, so nothing waits for its closing text.
  // The second has no tool calls and answers at once.
  m.plain_turns = {
      {"Could you add a greeting file?",
       {{"start_goal", {{"goal", "Add hello.txt with a greeting."}}}},
       "unused"},
      {"What did you change?", {}, "I added hello.txt."},
  };
  m.texts = {"Add a greeting"};
  ASSERT_NO_FATAL_FAILURE(start());
  tmux().type("/chat");
  tmux().keys("Enter");
  ASSERT_NO_FATAL_FAILURE(expect_screen("How can I help?"));
  tmux().type("Could you add a greeting file?");
  tmux().keys("C-s");

  ASSERT_NO_FATAL_FAILURE(expect_screen("Exiting chat and launching a goal."));
  // The user typed no such tag. It comes with the proposed goal, and the empty list of Questions
  // requests further down confirms that it took effect.
  ASSERT_NO_FATAL_FAILURE(expect_screen("#no-clarify"));
  // One submission as soon as the proposal shows starts the goal.
  tmux().keys("C-s");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Working on the following goal:"));
  ASSERT_NO_FATAL_FAILURE(choose("y"));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Changes committed to branch 'main'."));
  ASSERT_NO_FATAL_FAILURE(expect_screen("Task completed! Vil on!"));
  EXPECT_EQ(testing::read_file(project() / "hello.txt"), "hi\n");
  EXPECT_EQ(last_commit_message(),
            "Add a greeting\n\nModified files:\n  - hello.txt\n    Greets.\n");
  EXPECT_TRUE(requests_for("Questions").empty());

  // The chat box has to come back without a second /chat command.
  ASSERT_NO_FATAL_FAILURE(expect_screen("Enter your chat message here"));
  tmux().type("What did you change?");
  tmux().keys("C-s");
  ASSERT_NO_FATAL_FAILURE(expect_screen("I added hello.txt."));
  const std::vector<Json> requests = models().requests();
  ASSERT_FALSE(requests.empty());
  // The newest request belongs to the question just answered. It must mention the goal and its
  // completion, which shows that the chat's history took in what happened outside the chat.
  const std::string last = requests.back().dump();
  EXPECT_TRUE(screen_contains(last, "Goal completed.")) << last;
  EXPECT_TRUE(screen_contains(last, "Add hello.txt with a greeting.")) << last;

  tmux().type("/end");
  tmux().keys("Enter");
  ASSERT_NO_FATAL_FAILURE(expect_screen("Chat session ended."));
  tmux().keys("C-q");
  ASSERT_NO_FATAL_FAILURE(expect_screen("status=0"));
}

}  // namespace
}  // namespace vilmep
