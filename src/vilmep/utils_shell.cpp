// run_shell_command: one shell command line run to its end on a worker thread.
#include <fmt/format.h>

#include "base/aio/thread.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/state.hpp"
#include "vilmep/utils.hpp"

namespace vilmep {

namespace {

ShellResult run_blocking(std::string command, process::Options options, process::Limits limits) {
  ShellResult result;
  result.command = std::move(command);
  try {
    process::Result run = process::run(options, limits);
    result.stdout_text = text::to_valid_utf8(run.out);
    result.stderr_text = text::to_valid_utf8(run.err);
    result.returncode = run.returncode;
    result.timed_out = run.timed_out;
    if (run.timed_out) {
      const double seconds = limits.timeout ? limits.timeout->count() / 1000.0 : 0.0;
      result.error = fmt::format("Command timed out after {:g} seconds", seconds);
    }
  } catch (const process::SpawnError& e) {
    result.error = fmt::format("Failed to run command: {}", e.what());
  }
  return result;
}

}  // namespace

aio::Awaitable<ShellResult> run_shell_command(std::string command, ShellOptions options) {
  process::Options spawn{.argv = process::shell_argv(command)};
  if (has_state()) spawn.cwd = get_project_state().project_root.string();
  process::Limits limits{.timeout = options.timeout};
  auto run = [command = std::move(command), spawn = std::move(spawn), limits]() mutable {
    return run_blocking(std::move(command), std::move(spawn), limits);
  };
  co_return co_await aio::to_thread(std::move(run));
}

}  // namespace vilmep
