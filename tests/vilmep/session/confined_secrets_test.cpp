// What a confined command is kept from: the user's secrets in the environment and in the
// repository's settings; the same reads unconfined see them (the control).
#include "vilmep/session/confined_secrets.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/process/process.hpp"

#include "vilmep/session/shell_runs.hpp"
#include "vilmep/session/state.hpp"

#include "tests/vilmep/session/confined_project.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class ConfinedSecrets : public ConfinedProject {
 protected:
  ShellResult run_as(const std::string& command, bool confined) {
    return aio::run(run_shell_command(command, {.timeout = 60s, .confined = confined}));
  }
};

TEST_F(ConfinedSecrets, TheEnvironmentHoldsNoSecretsButWhatTheUserKeeps) {
  const struct {
    const char* name;
    const char* value;
    bool passed;
  } variables[] = {
      {"GITHUB_TOKEN", "ghp_ENV-SECRET-1", false},
      {"AWS_SECRET_ACCESS_KEY", "ENV-SECRET-2", false},
      {"OPENAI_API_KEY", "ENV-SECRET-3", false},
      {"DATABASE_URL", "postgres://app:ENV-SECRET-4@db/app", false},
      {"VILMEP_BACKEND_URL", "http://127.0.0.1:9/ENV-OWN-5", false},
      {"NPM_TOKEN", "ENV-KEPT-6", true},
      {"KEYBOARD_LAYOUT", "ENV-PLAIN-7", true},
  };
  for (const auto& v : variables)
    env_.set(v.name, v.value);
  get_state().user_settings["confinement"]["keep_env"] = {"NPM_TOKEN"};
  for (const bool confined : {true, false}) {
    const ShellResult r = run_as("printenv", confined);
    ASSERT_EQ(r.returncode, 0) << r.stderr_text;
    for (const auto& v : variables) {
      EXPECT_EQ(r.stdout_text.find(v.value) != std::string::npos, v.passed || !confined)
          << v.name << (confined ? " (confined)" : " (unconfined)");
    }
  }
}

TEST_F(ConfinedSecrets, TheRepositorysSettingsShowNoCredentials) {
  ASSERT_EQ(process::run({.argv = {"git", "init", "-q", project().string()}}).returncode, 0);
  const std::string remote = "https://x-access-token:GIT-SECRET-1@github.com/o/r.git";
  const std::string config_path = (project() / ".git/config").string();
  for (const std::vector<std::string>& setting :
       {std::vector<std::string>{"remote.origin.url", remote},
        {"http.https://github.com/.extraheader", "AUTHORIZATION: basic GIT-SECRET-2"},
        {"include.path", "team.inc"}}) {
    ASSERT_EQ(
        process::run({.argv = {"git", "config", "--file", config_path, setting[0], setting[1]}})
            .returncode,
        0);
  }
  write_file(project() / ".git/team.inc",
             "[url \"https://bot:GIT-SECRET-3@gitlab.com/\"]\n"
             "\tinsteadOf = https://gitlab.com/\n");
  const std::string before = read_file(project() / ".git/config");
  const std::string read_all =
      "cat .git/config .git/team.inc && git config --get remote.origin.url";
  for (const bool confined : {true, false}) {
    const ShellResult r = run_as(read_all, confined);
    ASSERT_EQ(r.returncode, 0) << r.stderr_text;
    for (const char* secret : {"GIT-SECRET-1", "GIT-SECRET-2", "GIT-SECRET-3"}) {
      EXPECT_EQ(r.stdout_text.find(secret) != std::string::npos, !confined)
          << secret << (confined ? " (confined)" : " (unconfined)");
    }
    // git inside still reads its settings: the remote, without its token.
    EXPECT_THAT(r.stdout_text, HasSubstr("github.com/o/r.git\n"));
  }
  EXPECT_EQ(read_file(project() / ".git/config"), before);
}

TEST(ConfinedSecretsFiles, OnlyFilesWithSomethingToBlankAreReplaced) {
  TempDir dir;
  EXPECT_TRUE(redacted_repository_settings(dir.path()).empty());  // no repository
  write_file(dir / ".git/config", "[core]\n\tbare = false\n[include]\n\tpath = ../outside.inc\n");
  write_file(dir / "outside.inc", "[url \"https://u:p@h/\"]\n");  // in the project: visible
  const std::vector<process::ReplacedFile> replaced = redacted_repository_settings(dir.path());
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].path, (dir / "outside.inc").string());
  EXPECT_EQ(replaced[0].content, "[url \"https://h/\"]\n");
}

}  // namespace
}  // namespace vilmep::testing
