// The built program on a real terminal with command-line options: the usage record written after
// the session, and unattended goal runs that end the program, signed out and signed in with
// models behind the stand-in.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/text/pystr.hpp"

#include "tests/support/eventually.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/goal_scripts.hpp"
#include "tests/support/process_state.hpp"
#include "tests/support/program_in_tmux.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using test_support::TmuxSession;

class ProgramTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  }

  fs::path project() const { return program_.project(); }

  // The usage file's lines, parsed.
  std::vector<json::Json> usage_lines(const fs::path& path) {
    std::vector<json::Json> lines;
    for (const std::string& line : text::splitlines(testing::read_file(path)))
      lines.push_back(json::Json::parse(line));
    return lines;
  }

  testing::GitSandbox git_;  // before the program: its pane inherits the git settings
  testing::ProgramInTmux program_;
};

TEST_F(ProgramTmux, AnInteractiveSessionAppendsOneUsageLine) {
  program_.start("--usage out/u.jsonl");
  ASSERT_TRUE(program_.tmux().wait_for("Suggested workflows:")) << program_.tmux().screen();
  program_.tmux().keys("C-q");
  ASSERT_TRUE(program_.tmux().wait_for("status=0")) << program_.tmux().screen();
  const std::vector<json::Json> lines = usage_lines(project() / "out/u.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["input_tokens"], 0);
  EXPECT_EQ(lines[0]["cost"], 0.0);
}

TEST_F(ProgramTmux, AnUnattendedGoalWithoutSignInClosesWithAStatusAndTheUsageLine) {
  testing::write_file(project() / "g.md", "Add a greeting\n");
  program_.start("--benchmark --goal g.md --usage out/u.jsonl");
  ASSERT_TRUE(program_.tmux().wait_for("status=1")) << program_.tmux().screen();
  const std::string goal = fs::canonical(project() / "g.md").string();
  EXPECT_EQ(program_.stderr_text(), "\nAutomatic login failed; aborting CLI goal: " + goal + "\n");
  EXPECT_EQ(usage_lines(project() / "out/u.jsonl").size(), 1u);
}

TEST_F(ProgramTmux, SignedInTheBoxCompletesDirectivesAndPaths) {
  testing::write_file(project() / "src/hello.txt", "hi\n");
  program_.sign_in(25.0);
  program_.start("");
  TmuxSession& tmux = program_.tmux();
  ASSERT_TRUE(tmux.wait_for("successfully logged in as ann@example.com")) << tmux.screen();
  tmux.type("/goal");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for("Please enter your goal.")) << tmux.screen();
  tmux.type("#");
  tmux.keys("Tab");
  tmux.type("X");
  ASSERT_TRUE(tmux.wait_for(" #build X")) << tmux.screen();
  // The project's file list loads in the background: Tab declines until it is there.
  bool completed = false;
  for (int attempt = 0; attempt < 30 && !completed; ++attempt) {
    tmux.keys("C-u");
    tmux.type("see @hel");
    tmux.keys("Tab");
    tmux.type("X");
    completed = tmux.wait_for(" see @src/hello.txtX", true, std::chrono::seconds(2));
  }
  EXPECT_TRUE(completed) << tmux.screen();
  tmux.keys("C-q");
  ASSERT_TRUE(tmux.wait_for("status=0")) << tmux.screen();
}

TEST_F(ProgramTmux, AnUnattendedGoalChangesTheProjectAndEndsWithItsStatus) {
  struct Case {
    std::string failing;  // a response format whose model is down
    int status;
  };
  for (const Case& c : {Case{"", 0}, Case{"Proposal", 1}}) {
    SCOPED_TRACE(c.failing);
    fs::remove_all(project());
    fs::create_directories(project());
    program_.sign_in(25.0);
    test_support::script_greeting_goal(*program_.models);
    program_.models->failing = {c.failing};
    git_.init(project());
    testing::write_file(project() / "g.md", "Add a greeting file #commit\n");
    program_.start("--benchmark --goal g.md --usage out/u.jsonl");
    ASSERT_TRUE(program_.tmux().wait_for("status=" + std::to_string(c.status),
                                         /*present=*/true, std::chrono::seconds(240)))
        << program_.tmux().screen() << program_.stderr_text();
    EXPECT_EQ(fs::exists(project() / "hello.txt"), c.status == 0);
    if (c.status == 0) {
      EXPECT_EQ(testing::read_file(project() / "hello.txt"), "hi\n");
      EXPECT_EQ(git_.run(project(), {"log", "-1", "--format=%B"}),
                "Add a greeting\n\nModified files:\n  - hello.txt\n    Greets.\n");
    } else {
      EXPECT_EQ(git_.run(project(), {"rev-list", "--count", "HEAD"}), "1\n");
    }
    const std::vector<json::Json> usage = usage_lines(project() / "out/u.jsonl");
    ASSERT_EQ(usage.size(), 1u);
    if (c.status == 0) {
      EXPECT_GT(usage[0]["input_tokens"].get<std::int64_t>(), 0);
    }
  }
}

// The pid of the live process whose command line is exactly `argv` (words joined by NUL), if any.
std::optional<pid_t> process_with_command(const std::string& argv) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command;
    try {
      std::ifstream in(entry.path() / "cmdline");
      command.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
      continue;  // the process ended while it was read
    }
    if (!command.empty() && command.back() == '\0') command.pop_back();
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (command == argv && !test_support::is_dead(pid)) return pid;
  }
  return std::nullopt;
}

// The nearest ancestor of `pid` (itself included) whose name is `comm`.
std::optional<pid_t> ancestor_named(pid_t pid, const std::string& comm) {
  for (int depth = 0; depth < 8 && pid > 1; ++depth) {
    std::string all;
    try {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      all.assign(std::istreambuf_iterator<char>(stat), {});
    } catch (const std::exception&) {
      return std::nullopt;
    }
    const std::size_t open = all.find('(');
    const std::size_t close = all.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    if (all.substr(open + 1, close - open - 1) == comm) return pid;
    std::istringstream fields(all.substr(close + 1));
    char state = 0;
    long ppid = 0;
    fields >> state >> ppid;
    pid = static_cast<pid_t>(ppid);
  }
  return std::nullopt;
}

TEST_F(ProgramTmux, ATerminationSignalDuringAToolEndsItsProcessesAsCtrlQDoes) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    fs::remove_all(project());
    fs::create_directories(project());
    program_.sign_in(25.0);
    test_support::script_planning(*program_.models,
                                  test_support::plan_result("1. Wait.", {"hello.txt"}));
    const std::string seconds = std::to_string(4200 + signal);
    program_.models->tool_calls["GoalDeltas"] = {
        {"unrestricted_shell", {{"command", "sleep " + seconds}, {"reason", "waits"}}}};
    testing::write_file(project() / "g.md", "Wait a while #yolo\n");
    program_.start("--goal g.md");
    std::optional<pid_t> sleeper;
    const bool started = static_cast<bool>(test_support::eventually(
        [&] { return (sleeper = process_with_command("sleep\0" + seconds)).has_value(); },
        {.patience = std::chrono::seconds(120)}));
    ASSERT_TRUE(started) << program_.tmux().screen() << program_.stderr_text();
    const std::optional<pid_t> program = ancestor_named(*sleeper, "vilmep");
    ASSERT_TRUE(program);

    ASSERT_EQ(::kill(*program, signal), 0);
    EXPECT_TRUE(test_support::dies_within(*sleeper, std::chrono::seconds(30)))
        << "the tool's command is still running after the program ended";
    EXPECT_TRUE(program_.tmux().wait_for("status=" + std::to_string(128 + signal)))
        << program_.tmux().screen();
    if (!test_support::is_dead(*sleeper)) ::kill(*sleeper, SIGKILL);
  }
}

}  // namespace
}  // namespace vilmep
