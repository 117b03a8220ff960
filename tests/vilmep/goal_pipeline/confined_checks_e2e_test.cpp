// Whole goals whose configured checks run confined with real bubblewrap: a check that fails for
// what the confinement withholds is said as such, with the setting that lets it in, no model is
// asked to repair it and the goal fails with that cause; where confinement cannot be set up, a
// refused check is said not to have run, never to have failed. Each withheld form has its
// control: the same command passes unconfined.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files/unique_fd.hpp"
#include "base/process/process.hpp"

#include "vilmep/config/settings_store.hpp"
#include "vilmep/confinement/shell_runs.hpp"

#include "tests/support/raw_server.hpp"
#include "tests/vilmep/goal_pipeline/goal_workflow_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ConfinedChecks : public GoalWorkflowTest {
 protected:
  ConfinedChecks() {
    fs::create_directories(home());
    env_.set("HOME", home().string());
    env_.unset("XDG_CACHE_HOME");
    git_.init(root());
    models_.plan = proposal_plan({"hello.txt"}, 3);
    models_.writes = {{"save_file", {{"filepath", "hello.txt"}, {"contents", "hi\n"}}}};
    models_.deltas = json::Json::array({delta("hello.txt", "Added the greeting.")});
    models_.test_list =
        json::Json::array({{{"filepath", "greet_test.sh"}, {"why_failed", "- it fails"}}});
    models_.repair_answer = "DELETED";
  }

  fs::path home() const { return dir_.path() / "home"; }

  void configure(const json::Json& config) {
    write_file(root() / ".vilmeprc", config.dump());
    config::load_project_config();
  }

  int commits() { return std::stoi(git({"rev-list", "--count", "HEAD"})); }

  // The models asked to find or repair what failed: the failing-test reader and the free-text
  // agents (the repairs; a commit title comes only after every check).
  long repair_asks() const {
    return std::count_if(models_.asked.begin(), models_.asked.end(), [](const std::string& f) {
      return f == "FailedTestFilesList" || f.empty();
    });
  }

  bool printed_starting(const std::string& start, const std::string& style) const {
    return std::any_of(app_.printed.begin(), app_.printed.end(), [&](const Printed& p) {
      return p.style == style && p.text.starts_with(start);
    });
  }

  ScopedEnv env_;
};

// Runs `command` unconfined as a configured command runs, with this process's environment.
int unconfined_status(const std::string& command, const fs::path& cwd) {
  return process::run({.argv = configured_shell_argv(command), .cwd = cwd.string()},
                      {.timeout = std::chrono::seconds(60)})
      .returncode;
}

TEST_F(ConfinedChecks, AFailureForWhatTheConfinementWithholdsIsSaidAndNeverRepaired) {
  int port = 0;
  const files::UniqueFd listening(test_support::listen_socket(8, &port));
  write_file(home() / ".config/greet/names.txt", "Ada\n");
  fs::create_directories(home() / "sdk");
  // A program kept in the home folder itself, which PATH names: the home folder is never shown.
  write_file(home() / "greet-lint", "#!/bin/sh\nexit 0\n");
  fs::permissions(home() / "greet-lint", fs::perms::owner_all);
  env_.set("PATH", home().string() + ":" + std::getenv("PATH"));
  get_state().user_settings["confinement"]["read_folders"] =
      json::Json::array({(home() / "sdk").string()});

  struct Case {
    std::string what;
    std::string section;  // "testing", "linting", "building"
    std::string command;
    std::string subject;  // the screen's line starts "<subject> failed confined: "
    std::string names;    // what the line names
    std::string setting;
  };
  const std::string names_file = (home() / ".config/greet/names.txt").string();
  const std::vector<Case> cases = {
      {"a file in the home folder", "testing", "cat " + names_file, "The tests",
       "~/.config/greet/names.txt", "\"read_folders\""},
      {"a write to a read-only folder", "testing", "touch " + (home() / "sdk/stamp").string(),
       "The tests", "~/sdk/stamp", "\"write_folders\""},
      {"a service on the host's loopback", "testing",
       "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port), "The tests", "Connection refused",
       "\"network\": \"loopback\""},
      {"a program on PATH outside", "linting", "greet-lint", "The lint check", "`greet-lint`",
       "\"read_folders\""},
      {"a file in the home folder, building", "building", "cat " + names_file, "The build",
       "~/.config/greet/names.txt", "\"read_folders\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(unconfined_status(c.command, root()), 0) << "the control must pass unconfined";
    json::Json section = {{"enabled", true}};
    section[c.section == "linting" ? "check" : "command"] = c.command;
    configure(json::Json{{c.section, section}});
    fs::remove(root() / "hello.txt");
    models_.asked.clear();
    const int before = commits();
    run_goal("Add a greeting file #full-auto #commit");

    EXPECT_EQ(status(), GoalStatus::FAILURE);
    EXPECT_EQ(commits(), before);
    EXPECT_EQ(repair_asks(), 0);
    const std::string line = "\n" + c.subject + " failed confined: ";
    const auto said = std::find_if(app_.printed.begin(), app_.printed.end(),
                                   [&](const Printed& p) { return p.text.starts_with(line); });
    ASSERT_NE(said, app_.printed.end());
    EXPECT_EQ(said->style, "red");
    EXPECT_THAT(said->text, HasSubstr(c.names));
    EXPECT_THAT(said->text, HasSubstr(c.setting));
    // The goal's cause, which an unattended run reports, is the same sentence.
    EXPECT_EQ(get_workflow_state().goal_failure_cause, said->text.substr(1));
    EXPECT_TRUE(printed({"\nFailed to complete goal. " + said->text.substr(1), "red"}));
  }
}

// A test that merely prints what looks like a withheld resource, but has what it names, fails as
// the project's code and goes to repair.
TEST_F(ConfinedChecks, AnOrdinaryFailureIsNotReadAsTheConfinements) {
  const std::string command =
      "echo 'Connection refused' >&2; cat " + (root() / "missing.txt").string() + "; exit 1";
  configure(json::Json{{"testing", {{"enabled", true}, {"command", command}}}});
  // The loopback is reached too: a refused connection is a port here that is closed.
  get_state().user_settings["confinement"]["network"] = "all+loopback";
  run_goal("Add a greeting file #full-auto #commit");
  EXPECT_EQ(status(), GoalStatus::FAILURE);
  EXPECT_TRUE(printed({"\nFailed to complete goal. The tests do not pass.", "red"}));
  EXPECT_FALSE(printed_starting("\nThe tests failed confined: ", "red"));
  EXPECT_EQ(std::count(models_.asked.begin(), models_.asked.end(), "FailedTestFilesList"), 1);
}

// Confinement cannot be set up, and an unattended goal runs nothing unconfined: each check says
// it was not run and why; tests not run fail the goal, a lint check not run is said beside the
// commit.
TEST_F(ConfinedChecks, ACheckThatWasNotRunIsSaidAsNotRun) {
  get_state().user_settings["confinement"]["bwrap"] = "/bin/false";
  struct Case {
    std::string what;
    json::Json config;
    GoalStatus status;
    bool committed;
    std::vector<std::string> not_run;  // the subjects said not to have run
    std::string ending;
  };
  const json::Json tests = {{"enabled", true}, {"command", "exit 0"}};
  const json::Json lint = {{"enabled", true}, {"check", "exit 0"}};
  const json::Json build = {{"enabled", true}, {"command", "exit 0"}};
  const std::vector<Case> cases = {
      {"tests, lint and build",
       {{"testing", tests}, {"linting", lint}, {"building", build}},
       GoalStatus::FAILURE,
       false,
       {"The tests were", "The lint check was", "The build was"},
       "\nFailed to complete goal. The tests were not run: commands cannot be confined here ("},
      {"lint only",
       {{"linting", lint}},
       GoalStatus::SUCCESS,
       true,
       {"The lint check was"},
       "\nTask completed, unlinted. The lint check was not run: commands cannot be confined "
       "here ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.config);
    fs::remove(root() / "hello.txt");
    models_.asked.clear();
    const int before = commits();
    run_goal("Add a greeting file #full-auto #commit");
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(commits(), before + (c.committed ? 1 : 0));
    for (const std::string& subject : c.not_run)
      EXPECT_TRUE(
          printed_starting("\n" + subject + " not run: commands cannot be confined here (", "red"))
          << subject;
    EXPECT_TRUE(printed_starting(c.ending, c.committed ? "yellow" : "red"));
    EXPECT_EQ(std::count(models_.asked.begin(), models_.asked.end(), "FailedTestFilesList"), 0);
    const std::string all = app_.printed_text();
    for (const char* wrong : {"The tests do not pass", "Failed to run tests", "failed or timed out",
                              "still reports problems"})
      EXPECT_THAT(all, ::testing::Not(HasSubstr(wrong)));
  }
}

}  // namespace
}  // namespace vilmep::testing
