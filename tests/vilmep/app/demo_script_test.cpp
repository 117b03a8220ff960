// The demo a newcomer runs (`make demo`): the stand-in with scripted models and the program in a
// new git project, on a real terminal, from the goal's text to its commit.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/build_paths.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/tmux_session.hpp"

namespace vilmep {
namespace {

using test_support::shell_quote;
using test_support::TmuxSession;

TEST(DemoScript, RunsAGoalFromItsTextToTheCommit) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  testing::TempDir dir;
  TmuxSession tmux({.cols = 100, .rows = 40, .cwd = dir.path()});
  tmux.run("VILMEP_DEMO_VILMEP=" + shell_quote(VILMEP_BINARY) + " VILMEP_DEMO_STANDIN=" +
           shell_quote(VILMEP_STANDIN_BINARY) + " VILMEP_DEMO_ARGS=--exit bash " +
           shell_quote(std::string(VILMEP_SOURCE_DIR) + "/scripts/demo.sh") + "; echo $? > status");
  ASSERT_TRUE(test_support::eventually(
      [&] { return std::filesystem::exists(dir.path() / "status"); },
      {.patience = std::chrono::seconds(240), .every = std::chrono::milliseconds(100)}))
      << tmux.screen();
  ASSERT_TRUE(tmux.wait_for("The demo project's last commit:")) << tmux.screen();
  const std::string screen = tmux.screen();
  EXPECT_EQ(testing::read_file(dir.path() / "status"), "0\n") << screen;
  EXPECT_NE(screen.find("Add a greeting script"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Added a script that prints a greeting."), std::string::npos) << screen;
  EXPECT_NE(screen.find("hello.py | 1 +"), std::string::npos) << screen;
}

}  // namespace
}  // namespace vilmep
