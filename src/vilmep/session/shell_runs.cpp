#include "vilmep/session/shell_runs.hpp"

#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <sys/utsname.h>

#include "base/aio/thread.hpp"
#include "base/process/process.hpp"
#include "base/process/program_table.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/session/confined_secrets.hpp"
#include "vilmep/session/confinement.hpp"
#include "vilmep/session/confinement_diagnosis.hpp"
#include "vilmep/session/goal_writes.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/session/unconfined_runs.hpp"

namespace vilmep {

namespace {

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
      const double seconds = limits.timeout ? limits.timeout->count() / 1000.0 : 0.0;
      result.error = fmt::format("Command timed out after {:g} seconds", seconds);
    }
    if (run.over_process_bound) {
      result.error = fmt::format("Command stopped: it held more than {} processes at once",
                                 options.confinement->max_processes);
    }
  } catch (const process::SpawnError& e) {
    result.error = fmt::format("Failed to run command: {}", e.what());
  }
  return result;
}

// Whose program runs: vilmep's own fixed ones (the clipboard, the upgrade) get the PATH of the
// folders vilmep trusts, so that what they start in turn is found there too.
enum class Runs { kCommand, kOwnProgram };

aio::Awaitable<ShellResult> run_argv(std::string command, std::vector<std::string> argv,
                                     ShellOptions options, Runs runs) {
  process::Options spawn{.argv = std::move(argv)};
  if (runs == Runs::kOwnProgram) spawn.env_set.emplace_back("PATH", process::trusted_path());
  std::shared_ptr<Issue> goal;
  std::filesystem::path root;
  ConfinementSettings confinement;
  if (has_state()) {
    root = get_project_state().project_root;
    spawn.cwd = root.string();
    goal = get_workflow_state().issue;
    confinement = confinement_settings(get_state().user_settings);
  }
  bool confined = false;
  if (options.confined) {
    auto check_here = [confinement] { return check_confinement(confinement); };
    const ConfinementCheck check = co_await aio::to_thread(check_here);
    confined = check.state == ConfinementState::kReady;
    if (check.state == ConfinementState::kUnavailable) {
      std::optional<std::string> refusal = co_await ask_to_run_unconfined(command, check.reason);
      if (refusal) {
        ShellResult refused;
        refused.command = std::move(command);
        refused.error = std::move(refusal);
        refused.refused = true;
        co_return refused;
      }
    }
  }
  process::Limits limits{.timeout = options.timeout};
  // A cancelled await stops the worker's run, which kills the command's process tree.
  auto run = [command = std::move(command), spawn = std::move(spawn), limits, goal, root,
              origin = options.origin, configured = options.configured, confined,
              confinement](std::stop_token stop) mutable {
    if (confined) {
      std::error_code ec;
      const std::filesystem::path work = root.empty() ? std::filesystem::current_path(ec) : root;
      spawn.confinement = project_confinement(work, confinement);
      spawn.clear_env = true;
      spawn.env_set = confined_environment(confinement);
      // The network setting is for the project's own commands, never the model's.
      if (origin == CommandOrigin::kModel) spawn.confinement->network = process::Network::kNone;
    }
    BeforeCommand before;
    if (goal) before = look_before_command(*goal, root, stop);
    ShellResult result = run_blocking(std::move(command), spawn, limits, stop);
    if (goal) note_command_writes(*goal, root, before, origin, stop);
    if (configured && spawn.confinement && !result.error && result.returncode.value_or(0) != 0) {
      result.withheld = withheld_cause(result.stdout_text + "\n" + result.stderr_text,
                                       *spawn.confinement, spawn.cwd.value_or(root.string()));
    }
    return result;
  };
  co_return co_await aio::to_thread(run);
}

}  // namespace

json::Json ShellResult::to_json() const {
  json::Json j = json::Json::object();
  j["command"] = command;
  j["stdout"] = stdout_text;
  j["stderr"] = stderr_text;
  j["returncode"] = returncode ? json::Json(*returncode) : json::Json(nullptr);
  j["error"] = error ? json::Json(*error) : json::Json(nullptr);
  j["timed_out"] = timed_out;
  return j;
}

std::vector<std::string> configured_shell_argv(std::string_view command) {
  const std::optional<std::string> bash = process::find_program("bash");
  if (!bash) return process::shell_argv(command);
  return {*bash, "-o", "pipefail", "-c", std::string(command)};
}

aio::Awaitable<ShellResult> run_shell_command(std::string command, ShellOptions options) {
  std::vector<std::string> argv =
      options.configured ? configured_shell_argv(command) : process::shell_argv(command);
  co_return co_await run_argv(std::move(command), std::move(argv), options, Runs::kCommand);
}

aio::Awaitable<ShellResult> run_command(std::vector<std::string> argv, ShellOptions options) {
  std::string command;
  for (const std::string& word : argv)
    command += (command.empty() ? "" : " ") + word;
  options.confined = false;
  co_return co_await run_argv(std::move(command), std::move(argv), options, Runs::kOwnProgram);
}

std::string canonicalize_command(std::string_view command) {
  const std::string trimmed = text::strip(command);
  std::string out;
  char quote = 0;
  bool pending_blank = false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (quote == 0 && (c == ' ' || c == '\t')) {
      pending_blank = true;
      continue;
    }
    if (pending_blank) {
      out += ' ';
      pending_blank = false;
    }
    out += c;
    if (c == '\\' && quote != '\'' && i + 1 < trimmed.size()) {
      out += trimmed[++i];
      continue;
    }
    if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return quote == 0 ? out : trimmed;
}

Environment detect_environment() {
  utsname info{};
  std::string os = ::uname(&info) == 0 ? info.sysname : "Unknown";
  return {std::move(os), "/bin/sh"};
}

}  // namespace vilmep
