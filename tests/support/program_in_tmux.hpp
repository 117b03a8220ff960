// The built program on a real terminal against the backend stand-in, for end-to-end tests: a
// temporary HOME and project, every address the program reaches pointed at the stand-in, and,
// when asked, a saved sign-in and money on the account so that model steps run. Models answer
// through RelayModels.
//
//   ProgramInTmux program;
//   program.sign_in(25.0);                         // saved login token, $25 on the account
//   program.models->results["Proposal"] = ...;
//   program.start("--benchmark --goal g.md");      // standard error goes to stderr_text()
//   ASSERT_TRUE(program.tmux().wait_for("status=0"));
//
// Only one may exist at a time (the stand-in's settings are process-wide).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/relay_models.hpp"
#include "tests/support/standin_environment.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/tmux_session.hpp"

namespace vilmep::testing {

class ProgramInTmux {
 public:
  static constexpr const char* kUserId = "uid-1";
  static constexpr const char* kEmail = "ann@example.com";

  ProgramInTmux();

  std::filesystem::path home() const { return temp_.path() / "home"; }
  std::filesystem::path project() const { return temp_.path() / "project"; }
  test_support::BackendStandin& standin() { return backend_.standin(); }
  ScopedEnv& env() { return backend_.env(); }

  // Saves a login token in ~/.vilmep.json for an account with `balance` dollars.
  void sign_in(double balance);

  // Starts the program with `args` in the project at `cols` x `rows`; its standard error goes to
  // a file, and "status=<n>" shows when it has ended.
  void start(const std::string& args, int cols = 100, int rows = 30);
  // Runs the shell line `line` in the project at `cols` x `rows`, each "{vilmep}" in it the
  // program's path; "status=<n>" shows when it has ended.
  void start_line(std::string line, int cols = 100, int rows = 30);
  test_support::TmuxSession& tmux() { return *tmux_; }
  std::string stderr_text() const;

  std::shared_ptr<test_support::RelayModels> models;

 private:
  TempDir temp_;
  StandinEnvironment backend_;
  std::optional<test_support::TmuxSession> tmux_;
};

}  // namespace vilmep::testing
