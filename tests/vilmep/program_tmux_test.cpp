// The built program on a real terminal with command-line options: the usage record written after
// the session, and an unattended goal run that ends the program. The program runs in a tmux pane
// with a temporary HOME and project, the backend stand-in behind every address it reaches; its
// standard error goes to a file.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/text/pystr.hpp"

#include "tests/support/standin_environment.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/tmux_session.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using test_support::shell_quote;
using test_support::TmuxSession;

class ProgramTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    fs::create_directories(temp_ / "home");
    fs::create_directories(project());
  }

  fs::path project() const { return temp_ / "project"; }

  // Starts the program with `args` in the project, its standard error going to the file
  // "stderr"; "status=<n>" shows when it has ended.
  void start(const std::string& args) {
    tmux_.emplace(TmuxSession::Options{.cols = 100, .rows = 30, .cwd = project()});
    tmux_->run("HOME=" + shell_quote((temp_ / "home").string()) + " " + VILMEP_BINARY + " " + args +
               " 2>" + shell_quote((temp_ / "stderr").string()) + "; echo status=$?");
  }

  // The usage file's lines, parsed.
  std::vector<json::Json> usage_lines(const fs::path& path) {
    std::vector<json::Json> lines;
    for (const std::string& line : text::splitlines(testing::read_file(path)))
      lines.push_back(json::Json::parse(line));
    return lines;
  }

  testing::TempDir temp_;
  testing::StandinEnvironment backend_;  // every address the program reaches
  std::optional<TmuxSession> tmux_;
};

TEST_F(ProgramTmux, AnInteractiveSessionAppendsOneUsageLine) {
  start("--usage out/u.jsonl");
  ASSERT_TRUE(tmux_->wait_for("Suggested workflows:")) << tmux_->screen();
  tmux_->keys("C-q");
  ASSERT_TRUE(tmux_->wait_for("status=0")) << tmux_->screen();
  const std::vector<json::Json> lines = usage_lines(project() / "out/u.jsonl");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["input_tokens"], 0);
  EXPECT_EQ(lines[0]["cost"], 0.0);
}

TEST_F(ProgramTmux, AnUnattendedGoalWithoutSignInClosesWithAStatusAndTheUsageLine) {
  testing::write_file(project() / "g.md", "Add a greeting\n");
  start("--benchmark --goal g.md --usage out/u.jsonl");
  ASSERT_TRUE(tmux_->wait_for("status=1")) << tmux_->screen();
  const std::string goal = fs::canonical(project() / "g.md").string();
  EXPECT_EQ(testing::read_file(temp_ / "stderr"),
            "\nAutomatic login failed; aborting CLI goal: " + goal + "\n");
  EXPECT_EQ(usage_lines(project() / "out/u.jsonl").size(), 1u);
}

}  // namespace
}  // namespace vilmep
