// Shell runs: one command run to its end on a worker thread in the project root, with its
// output, status and time-out in a ShellResult; the canonical form of a command line; and the
// environment the shell tools describe to the model.
//
//   ShellResult r = co_await run_shell_command("make test", {.timeout = 300s});
//   if (r.timed_out) cout(*r.error, "red");
//
// The awaitables run on the loop thread and do the blocking work on a worker thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/aio/task.hpp"
#include "base/json/json.hpp"

#include "vilmep/write_record/command_origin.hpp"

namespace vilmep {

inline constexpr std::chrono::seconds kDefaultShellTimeout{300};

struct ShellOptions {
  std::optional<std::chrono::milliseconds> timeout = kDefaultShellTimeout;
  CommandOrigin origin = CommandOrigin::kProject;
  // Off only for a command a person approved at that moment (confinement.hpp).
  bool confined = true;
  // One of the project's configured commands (tests, lint, build, format): it runs in bash with
  // pipefail where bash is installed, so that a failure anywhere in a pipeline is its failure,
  // and a confined run that fails is examined for what the confinement withheld.
  bool configured = false;
  // Off for a step that only reads: a confined command sees the project read-only (no overlay,
  // nothing to apply), and the result says so when it tried to write (confined_notes.hpp).
  bool apply_writes = true;
};

// What run_shell_command reports. Its JSON form holds the keys "command", "stdout", "stderr",
// "returncode", "error" and "timed_out", in that order, then "removed" (a line naming the files
// its applied writes removed, path_lines.hpp) when `removed_files` is not empty, "not_applied"
// when `not_applied` is not empty, and "replaced_unseen" last when `replaced_unseen` is not empty.
struct ShellResult {
  std::string command;
  std::string stdout_text;  // captured output, UTF-8 (invalid bytes replaced)
  std::string stderr_text;
  std::optional<int> returncode;     // exit status (minus the signal number); none if never run
  std::optional<std::string> error;  // set when the command could not run or timed out
  bool timed_out = false;
  // What of a confined command's writes did not reach the project, and why (write_report.hpp);
  // "" when all did.
  std::string not_applied;
  // Which files a confined command's applied writes replaced or removed while they held a change
  // the goal never saw, and where that change is kept (goal_writes.hpp); "" when none.
  std::string replaced_unseen;
  // The files a confined command's writes changed in the project, in the order applied; those of
  // them it removed.
  std::vector<std::string> changed_files;
  std::vector<std::string> removed_files;
  // Not run: confinement cannot be set up and running it unconfined was refused (`error` says
  // why).
  bool refused = false;
  // For a configured command that failed confined: what it reached for that the confinement
  // withholds, and the setting that lets it in (confinement_diagnosis.hpp).
  std::optional<std::string> withheld;

  json::Json to_json() const;
};

// Runs `command` with /bin/sh -c (a configured command: bash -o pipefail -c) in the project root
// (the current directory before the session record exists), in a process group of its own, on a
// worker thread. Output is captured up to 10 MiB per stream. At the time-out the whole process tree
// is killed. Never throws for a command that fails or cannot start: the result says so.
// Unless options.confined is off, the command runs confined to the project (confinement.hpp)
// when confinement works, with the environment confined_secrets.hpp leaves and the network the
// settings give the project's commands (none for the model's), seeing the project through an
// overlay (read-only without one for a step that only reads): when it has ended, what it wrote is
// applied (write_report.hpp) and noted in the goal record (goal_writes.hpp); what was not applied,
// and what applied over a change the goal never saw, is said to the user (yellow) and in the
// result; a command that timed out or was stopped has nothing applied. When confinement cannot be
// set up, the user is asked first (ask_to_run_unconfined) and a refusal is the result's error; when
// the user's settings turn it off, the command runs unconfined. What an unconfined command writes
// lands as it writes it.
aio::Awaitable<ShellResult> run_shell_command(std::string command, ShellOptions options = {});

// The argument vector a configured command runs with: bash (one of the programs vilmep trusts,
// process/program_table.hpp) with pipefail, else /bin/sh.
std::vector<std::string> configured_shell_argv(std::string_view command);

// As run_shell_command for a program and its arguments, without a shell: argv[0] without "/" is
// one of the programs vilmep trusts (process/program_table.hpp), never looked up in PATH, and it
// runs with the PATH of the folders vilmep trusts. The result's `command` is the words joined by
// blanks. For the program's own fixed commands (the clipboard, the upgrade): never confined.
aio::Awaitable<ShellResult> run_command(std::vector<std::string> argv, ShellOptions options = {});

// The canonical form kept in the approved-command set: the trimmed command with every run of
// blanks outside quotes reduced to one space. Commands with equal canonical forms run the same.
std::string canonicalize_command(std::string_view command);

// The operating system and the shell the shell tools run commands in.
struct Environment {
  std::string os;
  std::string shell;
};
Environment detect_environment();

}  // namespace vilmep
