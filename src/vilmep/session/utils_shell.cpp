// run_shell_command and run_command: one command run to its end on a worker thread.
#include <fmt/format.h>

#include "base/aio/thread.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/session/state.hpp"
#include "vilmep/session/utils.hpp"

namespace vilmep {

namespace {

// Failure comes back in the result's error, not as a throw: a timeout keeps the output and return
// code the run gave, while a SpawnError leaves only the command and the error filled in. Other
// exceptions go on to the awaiting caller.
ShellResult run_blocking(std::string command, const process::Options& options,
                         const process::Limits& limits, std::stop_token stop) {
  ShellResult result;
  result.command = std::move(command);
  try {
    process::Result run = process::run(options, limits, std::move(stop));
    result.stdout_text = text::to_valid_utf8(run.out);
    result.stderr_text = text::to_valid_utf8(run.err);
    result.returncode = run.returncode;
    result.timed_out = run.timed_out;
    if (run.timed_out) {
      // The count is divided by 1000, so 1500 reads "1.5 seconds" and 30000 reads "30 seconds".
      const double seconds = limits.timeout ? limits.timeout->count() / 1000.0 : 0.0;
      result.error = fmt::format("Command timed out after {:g} seconds", seconds);
    }
  } catch (const process::SpawnError& e) {
    result.error = fmt::format("Failed to run command: {}", e.what());
  }
  return result;
}

aio::Awaitable<ShellResult> run_argv(std::string command, std::vector<std::string> argv,
                                     ShellOptions options) {
  process::Options spawn{.argv = std::move(argv)};
  // Without a state there is no project root to ask for, so cwd keeps its default.
  if (has_state()) spawn.cwd = get_project_state().project_root.string();
  process::Limits limits{.timeout = options.timeout};
  // A cancelled await stops the worker's run, which kills the command's process tree.
  auto run = [command = std::move(command), spawn = std::move(spawn),
              limits](std::stop_token stop) mutable {
    // This moves the captured command out, so the lambda can be run only once.
    return run_blocking(std::move(command), spawn, limits, std::move(stop));
  };
  co_return co_await aio::to_thread(run);
}

}  // namespace

aio::Awaitable<ShellResult> run_shell_command(std::string command, ShellOptions options) {
  // Must come before the co_await, which moves command away.
  std::vector<std::string> argv = process::shell_argv(command);
  co_return co_await run_argv(std::move(command), std::move(argv), options);
}

// The words joined by spaces only label the result; what runs is argv itself, so a word with a
// space in it stays one argument.
aio::Awaitable<ShellResult> run_command(std::vector<std::string> argv, ShellOptions options) {
  std::string command;
  for (const std::string& word : argv)
    command += (command.empty() ? "" : " ") + word;
  co_return co_await run_argv(std::move(command), std::move(argv), options);
}

}  // namespace vilmep
