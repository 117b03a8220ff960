// A project and a home folder of their own in a temporary folder, with a session rooted at the
// project, for tests of what confined commands see.
//
//   class MyTest : public ConfinedProject {};
//   TEST_F(MyTest, X) { ShellResult r = run("cat ~/.gitconfig"); ... }
//   process::Result control = run_with(without_the_fix, "cat ~/.gitconfig");
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/process/process.hpp"

#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/kept_files.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

class ConfinedProject : public ::testing::Test {
 protected:
  ConfinedProject() : session_(project(), &app_) {
    std::filesystem::create_directories(project());
    std::filesystem::create_directories(home());
    write_file(home() / ".vilmep.json", R"({"login": {"token": "SAVED-LOGIN-7"}})");
    env_.set("HOME", home().string());
    env_.unset("XDG_CACHE_HOME");
    env_.unset("VIRTUAL_ENV");
    env_.unset("CONDA_PREFIX");
    env_.unset("CARGO_HOME");
    env_.unset("CARGO_TARGET_DIR");
  }

  std::filesystem::path project() const { return dir_ / "project"; }
  std::filesystem::path home() const { return dir_ / "home"; }
  // Where the project's own home lies: ~/.cache/vilmep/homes/<name>.
  std::filesystem::path homes() const { return home() / ".cache/vilmep/homes"; }

  // Runs `command` as the project's own commands run: confined, with their network.
  ShellResult run(const std::string& command, CommandOrigin origin = CommandOrigin::kProject) {
    using namespace std::chrono_literals;
    return aio::run(
        run_shell_command(command, {.timeout = 300s, .origin = origin, .confined = true}));
  }

  // The command confined as `confinement` says instead of as the project's own.
  static process::Result run_with(const process::Confinement& confinement,
                                  const std::string& command) {
    return process::run({.argv = process::shell_argv(command),
                         .cwd = confinement.work_folder,
                         .confinement = confinement},
                        {.timeout = std::chrono::seconds(300)});
  }

  TempDir dir_;
  ScopedEnv env_;
  FakeTerminalApp app_;
  SessionFixture session_;
};

}  // namespace vilmep::testing
