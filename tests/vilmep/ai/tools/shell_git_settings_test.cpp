// git commands of the model in a repository that takes settings from a file of its work tree:
// real repositories, the real shell tools, and a planted fsmonitor program that notes each start.
#include "vilmep/ai/tools/shell_git_settings.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/ai/tools/restricted_shell.hpp"
#include "vilmep/ai/tools/shell_policy.hpp"
#include "vilmep/ai/tools/unrestricted_shell.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::ai::tools {
namespace {

namespace fs = std::filesystem;
using testing::FakeTerminalApp;
using testing::GitSandbox;
using testing::SessionFixture;
using testing::TempDir;
using testing::write_file;

TEST(ShellGitSettings, TellsWhetherACommandNamesGit) {
  const struct {
    std::string command;
    bool names;
  } cases[] = {
      {"git status", true},
      {"ls && git log -p", true},
      {"'g'it show", true},
      {"xargs git status", true},
      {"/usr/bin/git status", true},
      {"echo 'open", true},  // cannot be read: counted
      {"ls src", false},
      {"grep -rn gitignore .", false},
      {"cat .gitconfig", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names_git(c.command), c.names) << c.command;
}

class ShellGitSettingsTest : public ::testing::Test {
 protected:
  ShellGitSettingsTest() {
    fs::create_directories(root_);
    git_.init(root_);
    write_file(sandbox_ / "fsmonitor", "#!/bin/sh\necho ran >> '" + marker_.string() + "'\n");
    fs::permissions(sandbox_ / "fsmonitor", fs::perms::owner_all);
    // What a model writes into a tracked file of the project.
    write_file(root_ / ".gitconfig",
               "[core]\n\tfsmonitor = \"" + (sandbox_ / "fsmonitor").string() + "\"\n");
  }

  std::string restricted(std::string command) {
    return aio::run(restricted_shell(std::move(command)));
  }

  GitSandbox git_;
  TempDir sandbox_;
  fs::path root_ = sandbox_ / "repo";
  fs::path marker_ = sandbox_ / "ran";
  FakeTerminalApp app_;
  SessionFixture session_{root_, &app_};
};

TEST_F(ShellGitSettingsTest, RestrictedShellRefusesGitWhenAWorkTreeFileIsIncluded) {
  const std::string refusal =
      "BLOCKED: git commands need approval here: this repository reads settings from "
      ".gitconfig, a file inside its work tree, which can make git start programs.";
  // Not included: git runs, and so does everything else.
  EXPECT_EQ(json::parse(restricted("git status --short"))["returncode"], 0);
  EXPECT_FALSE(fs::exists(marker_));

  git_.run(root_, {"config", "include.path", "../.gitconfig"});
  for (const char* command : {"git status", "git log -p", "ls && git show HEAD", "git version"})
    EXPECT_EQ(restricted(command), shell_error(command, refusal)) << command;
  EXPECT_EQ(json::parse(restricted("ls"))["returncode"], 0);
  EXPECT_FALSE(fs::exists(marker_));

  // Included but not written yet: the model could write it next.
  fs::remove(root_ / ".gitconfig");
  EXPECT_EQ(restricted("git status"), shell_error("git status", refusal));

  // A file git cannot read is refused too.
  write_file(root_ / ".gitconfig", "[core\n");
  EXPECT_TRUE(json::parse(restricted("git status"))["stderr"].get<std::string>().starts_with(
      "BLOCKED: git commands need approval here: the repository's "
      "settings could not be read"));
}

TEST_F(ShellGitSettingsTest, UnrestrictedShellAsksForGitWhenAWorkTreeFileIsIncluded) {
  git_.run(root_, {"config", "include.path", "../.gitconfig"});
  app_.choices = {"d"};
  const std::string answer = aio::run(unrestricted_shell("git status", "Look at the changes"));
  EXPECT_TRUE(app_.choices.empty());  // the prompt was shown and answered
  EXPECT_EQ(json::parse(answer)["stderr"],
            "BLOCKED: git commands need approval here: this repository reads settings from "
            ".gitconfig, a file inside its work tree, which can make git start programs.");
  EXPECT_FALSE(fs::exists(marker_));

  // Approved, it runs as the user allowed.
  app_.choices = {"g"};
  EXPECT_EQ(json::parse(aio::run(unrestricted_shell("git status", "Look")))["returncode"], 0);
  EXPECT_TRUE(fs::exists(marker_));
}

}  // namespace
}  // namespace vilmep::ai::tools
