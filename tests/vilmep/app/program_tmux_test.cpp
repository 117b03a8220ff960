// The built program on a real terminal with command-line options: the usage record written after
// the session, and unattended goal runs that end the program, signed out and signed in with
// models behind the stand-in.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/files/unique_fd.hpp"
#include "base/json/json.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/app/headless_goal.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/goal_scripts.hpp"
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

  // An empty repository for the project, signed in with money, the models scripted for the
  // greeting goal.
  void start_greeting_project() {
    fs::remove_all(project());
    fs::create_directories(project());
    program_.sign_in(25.0);
    test_support::script_greeting_goal(*program_.models);
    git_.init(project());
  }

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
    start_greeting_project();
    program_.models->failing = {c.failing};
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

// A goal that succeeded but whose due commit was not made, or was made with git's staging area
// left behind, ends with a status of its own and says why on the outcome stream: the
// repository's pre-commit hook refuses (hooks asked for), a merge is in progress, or another git
// holds the staging area's lock (the commit is made; the staging area still shows the file
// absent, so a commit of the user's would take it out again).
TEST_F(ProgramTmux, AnUnattendedGoalWhoseCommitIsNotMadeEndsWithStatusThree) {
  enum class Cause { kRefusingHook, kMerge, kIndexLock };
  struct Case {
    std::string name;
    Cause cause;
    std::string outcome;  // the outcome stream's text, or the start of its line
  };
  const std::vector<Case> cases = {
      {"a refusing hook", Cause::kRefusingHook,
       "CLI goal completed; not committed: git commit exited with status 1: policy: no commits "
       "today\n"},
      {"a merge in progress", Cause::kMerge,
       "CLI goal completed; not committed: a merge is in progress in the repository\n"},
      {"the staging area locked", Cause::kIndexLock,
       "CLI goal completed; committed hello.txt; git's staging area still shows the committed "
       "files' earlier content: git update-index exited with status 128: fatal: Unable to "
       "create '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_greeting_project();
    switch (c.cause) {
      case Cause::kRefusingHook: {
        json::Json settings =
            json::Json::parse(testing::read_file(program_.home() / ".vilmep.json"));
        settings["git"] = {{"run_hooks", true}};
        testing::write_file(program_.home() / ".vilmep.json", settings.dump(2));
        const fs::path hook = project() / ".git/hooks/pre-commit";
        testing::write_file(hook, "#!/bin/sh\necho 'policy: no commits today' >&2\nexit 1\n");
        fs::permissions(hook, fs::perms::owner_all);
        break;
      }
      case Cause::kMerge:
        git_.run(project(), {"checkout", "-q", "-b", "other"});
        testing::write_file(project() / "other.txt", "other\n");
        git_.run(project(), {"add", "other.txt"});
        git_.run(project(), {"commit", "-q", "-m", "other"});
        git_.run(project(), {"checkout", "-q", "main"});
        git_.run(project(), {"merge", "-q", "--no-ff", "--no-commit", "other"});
        break;
      case Cause::kIndexLock:
        testing::write_file(project() / ".git/index.lock", "");
        break;
    }
    const std::string head = git_.run(project(), {"rev-parse", "HEAD"});
    testing::write_file(project() / "g.md", "Add a greeting file #commit\n");
    program_.start("--benchmark --goal g.md");
    ASSERT_TRUE(program_.tmux().wait_for("status=3", /*present=*/true, std::chrono::seconds(240)))
        << program_.tmux().screen() << program_.stderr_text();
    EXPECT_EQ(testing::read_file(project() / "hello.txt"), "hi\n");
    if (c.cause == Cause::kIndexLock) {
      EXPECT_TRUE(program_.stderr_text().starts_with(c.outcome)) << program_.stderr_text();
      EXPECT_EQ(text::splitlines(program_.stderr_text()).size(), 1u) << program_.stderr_text();
      EXPECT_EQ(git_.run(project(), {"rev-parse", "HEAD~1"}), head);
      EXPECT_EQ(git_.run(project(), {"show", "HEAD:hello.txt"}), "hi\n");
      continue;
    }
    EXPECT_EQ(program_.stderr_text(), c.outcome);
    EXPECT_EQ(git_.run(project(), {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(git_.run(project(), {"status", "--porcelain", "--", "hello.txt"}), "?? hello.txt\n");
  }
}

// An unattended run closed before its goal ended (ctrl+q while the goal's pipe has not ended, or
// while the goal waits at its plan) ends with status 1 and says how it ended.
TEST_F(ProgramTmux, AnUnattendedRunQuitBeforeItsGoalEndsWithStatusOneAndItsOutcome) {
  struct Case {
    std::string name;
    bool from_pipe;
    std::string shown;  // on screen when the key is pressed
  };
  const std::vector<Case> cases = {
      {"a pipe whose writer never ends", true, "Waiting for the goal from the pipe"},
      {"a goal waiting at its plan", false, "Do you accept the proposal?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_greeting_project();
    files::UniqueFd writer;
    if (c.from_pipe) {
      ASSERT_EQ(::mkfifo((project() / "g.md").c_str(), 0600), 0);
      // Held open for reading and writing: the pipe has a writer that never ends it.
      writer.reset(::open((project() / "g.md").c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(writer);
    } else {
      testing::write_file(project() / "g.md", "Add a greeting file\n");
    }
    program_.start("--no-index --goal g.md --exit");
    ASSERT_TRUE(program_.tmux().wait_for(c.shown, /*present=*/true, std::chrono::seconds(120)))
        << program_.tmux().screen();
    program_.tmux().keys("C-q");
    ASSERT_TRUE(program_.tmux().wait_for("status=1")) << program_.tmux().screen();
    EXPECT_EQ(program_.stderr_text(), "CLI goal cancelled by user.\n");
    EXPECT_FALSE(fs::exists(project() / "hello.txt"));
  }
}

// The README's line for CI, as written: under CI, a question no one can answer ends the run with
// status 1 and names --full-auto; with --full-auto the same goal runs to its commit.
TEST_F(ProgramTmux, TheReadmesCiLineEndsByItselfWithTheStatusTheGoalEarned) {
  struct Case {
    std::string options;
    int status;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"", 1, "CLI goal failed. " + std::string(kNoOneToAnswer) + "\n"},
      {" --full-auto", 0, "CLI goal completed successfully.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    start_greeting_project();
    testing::write_file(project() / "goal.md", "Add a greeting file #commit\n");
    program_.start_line("CI=true script -qec \"{vilmep} --goal goal.md --exit" + c.options +
                        " 2>outcome.txt\" /dev/null </dev/null");
    ASSERT_TRUE(program_.tmux().wait_for("status=" + std::to_string(c.status), /*present=*/true,
                                         std::chrono::seconds(240)))
        << program_.tmux().screen();
    EXPECT_EQ(testing::read_file(project() / "outcome.txt"), c.outcome);
    EXPECT_EQ(fs::exists(project() / "hello.txt"), c.status == 0);
  }
}

}  // namespace
}  // namespace vilmep
