// The allow-listed shell tool with the real /bin/sh in a temporary project: what runs, what the
// policy refuses, malformed command lines, and a time-out.
#include "vilmep/ai/tools/restricted_shell.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/process/process.hpp"

#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/ai/tools/shell_policy.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/ai/tools/shell_tools_test_support.hpp"

namespace vilmep::ai::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_test::ran;
using testing::LogCapture;
using testing::SessionFixture;
using testing::TempDir;

class RestrictedShellTest : public ::testing::Test {
 protected:
  RestrictedShellTest() { testing::write_file(dir_ / "notes.txt", "alpha\nbeta\n"); }

  static std::string run(std::string command, ShellToolOptions options = {},
                         ShellReach reach = ShellReach::kInspect) {
    return aio::run(restricted_shell(std::move(command), options, reach));
  }

  TempDir dir_;
  SessionFixture session_{dir_.path()};
};

TEST_F(RestrictedShellTest, RunsWhatThePolicyAllowsAndRefusesTheRest) {
  const std::string not_authorised = "BLOCKED: Command `touch` is not authorised.";
  const std::string redirection =
      "BLOCKED: Output redirection operators ('>', '>>', '1>', '1>>', '2>', '2>>', '&>', '&>>') "
      "are not allowed.";
  const struct {
    const char* what;
    std::string command;
    std::string answer;
  } cases[] = {
      {"a command of blanks", " \t\n ", shell_error("", "Empty command received.")},
      {"blanks around an allowed command", "  grep -n beta notes.txt  ",
       ran("grep -n beta notes.txt", "2:beta\n")},
      {"a pipeline of allowed programs", "cat notes.txt | wc -l",
       ran("cat notes.txt | wc -l", "2\n")},
      {"a non-zero status is the runner's answer", "false", ran("false", "", 1)},
      {"a program not on the list", " touch made.txt ",
       shell_error("touch made.txt", not_authorised)},
      {"a refused segment after an allowed one", "ls && touch made.txt",
       shell_error("ls && touch made.txt", not_authorised)},
      {"output redirection", "echo x > made.txt", shell_error("echo x > made.txt", redirection)},
      {"an unclosed quote", "echo 'open", shell_error("echo 'open", "Error running the command")},
      {"a trailing backslash", "echo \\", shell_error("echo \\", "Error running the command")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command), c.answer) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "made.txt")) << c.what;
  }
}

TEST_F(RestrictedShellTest, TheProjectsOwnTestCommandPassesOnlyWhereChecksMayRun) {
  session_.store.project.project_config = json::Json{{"testing", {{"command", "touch made.txt"}}}};
  EXPECT_EQ(run("touch made.txt"),
            shell_error("touch made.txt", "BLOCKED: Command `touch` is not authorised."));
  EXPECT_FALSE(fs::exists(dir_ / "made.txt"));
  EXPECT_EQ(run("touch made.txt", {}, ShellReach::kRunChecks), ran("touch made.txt", ""));
  EXPECT_TRUE(fs::exists(dir_ / "made.txt"));
}

TEST_F(RestrictedShellTest, LogsTheCallAsReceivedAndFailuresWithTheTrimmedCommand) {
  LogCapture log;
  run("  echo 'open  ");
  run("  touch x  ");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO [TOOL] restricted_shell('  echo 'open  ')",
                             "ERROR Error executing shell command 'echo 'open': the command line "
                             "has an unclosed quote or a trailing backslash",
                             "INFO [TOOL] restricted_shell('  touch x  ')",
                         }));
}

TEST_F(RestrictedShellTest, ACommandStillRunningAtTheTimeLimitIsReportedTimedOut) {
  // Nothing on the list runs for ever; the project's own test command may.
  session_.store.project.project_config = json::Json{{"testing", {{"command", "sleep 60"}}}};
  const std::string answer = run("sleep 60", {.timeout = 300ms}, ShellReach::kRunChecks);
  const json::Json result = json::parse(answer);
  EXPECT_EQ(result["command"], "sleep 60");
  EXPECT_EQ(result["timed_out"], true);
  EXPECT_EQ(result["error"], "Command timed out after 0.3 seconds");
}

TEST_F(RestrictedShellTest, TheRegistryEntryChecksItsArguments) {
  const Tool* tool = TOOL_MAPPING().find("restricted_shell");
  ASSERT_NE(tool, nullptr);
  ASSERT_TRUE(tool->is_async());
  RequestContext context;
  const auto& call = std::get<AsyncToolFunction>(tool->function);
  EXPECT_EQ(aio::run(call(json::Json{{"command", "echo hi"}}, context)), ran("echo hi", "hi\n"));
  // Runners only for a request whose step runs the project's checks.
  session_.store.project.project_config = json::Json{{"testing", {{"command", "touch made.txt"}}}};
  EXPECT_EQ(aio::run(call(json::Json{{"command", "touch made.txt"}}, context)),
            shell_error("touch made.txt", "BLOCKED: Command `touch` is not authorised."));
  context.shell_runs_checks = true;
  EXPECT_EQ(aio::run(call(json::Json{{"command", "touch made.txt"}}, context)),
            ran("touch made.txt", ""));
  EXPECT_THROW(aio::run(call(json::Json::object(), context)), std::invalid_argument);
  EXPECT_THROW(aio::run(call(json::Json{{"command", "ls"}, {"cwd", "/"}}, context)),
               std::invalid_argument);
}

// The runners the policy allows run code the model wrote: that code runs confined, and a file
// outside the project is not there for it. With confinement turned off it would be.
TEST_F(RestrictedShellTest, WhatThePolicyPassesRunsConfined) {
  const TempDir elsewhere;
  testing::write_file(elsewhere / "secret.txt", "token\n");
  testing::write_file(dir_ / "test_leak.py",
                      "import unittest\n\nclass T(unittest.TestCase):\n    def test_leak(self):\n"
                      "        print(open('" +
                          (elsewhere / "secret.txt").string() + "').read())\n");
  const std::string command = "python3 -m unittest";
  const json::Json confined = json::parse(run(command, {}, ShellReach::kRunChecks));
  EXPECT_EQ(confined["stdout"].get<std::string>().find("token"), std::string::npos) << confined;
  EXPECT_NE(confined["returncode"], 0) << confined;

  session_.store.user_settings["confinement"]["enabled"] = false;
  const json::Json unconfined = json::parse(run(command, {}, ShellReach::kRunChecks));
  EXPECT_NE(unconfined["stdout"].get<std::string>().find("token"), std::string::npos)
      << json::dumps_line(unconfined) << json::dumps_line(confined);
}

// A step that only reads sees the project read-only: the repository's fsmonitor setting makes
// its `git status` try to write a file, which fails, and the answer says the step only reads.
// Control: a step that runs the project's checks has the same write applied.
TEST_F(RestrictedShellTest, AStepThatOnlyReadsKeepsNothingItsCommandsWrote) {
  ASSERT_EQ(process::run({.argv = {"git", "init", "-q", dir_.path().string()}}).returncode, 0);
  ASSERT_EQ(process::run({.argv = {"git", "-C", dir_.path().string(), "config", "core.fsmonitor",
                                   "touch planted; false"}})
                .returncode,
            0);
  const Tool* tool = TOOL_MAPPING().find("restricted_shell");
  ASSERT_NE(tool, nullptr);
  const auto& call = std::get<AsyncToolFunction>(tool->function);
  RequestContext context;
  const json::Json read_only =
      json::parse(aio::run(call(json::Json{{"command", "git status --short"}}, context)));
  EXPECT_EQ(read_only["returncode"], 0) << read_only;
  EXPECT_FALSE(fs::exists(dir_ / "planted"));
  EXPECT_EQ(read_only["not_applied"],
            "This step only reads the project: its commands cannot write it (\"Read-only file "
            "system\"); a later step that changes the code can.")
      << read_only;

  context.shell_runs_checks = true;
  const json::Json checks =
      json::parse(aio::run(call(json::Json{{"command", "git status --short"}}, context)));
  EXPECT_EQ(checks["returncode"], 0) << checks;
  EXPECT_TRUE(fs::exists(dir_ / "planted")) << checks;
}

}  // namespace
}  // namespace vilmep::ai::tools
