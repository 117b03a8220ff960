#include "vilmep/session/shell_runs.hpp"

#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <sys/utsname.h>

#include "base/aio/thread.hpp"
#include "base/process/process.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/session/confinement.hpp"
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
  } catch (const process::SpawnError& e) {
    result.error = fmt::format("Failed to run command: {}", e.what());
  }
  return result;
}

aio::Awaitable<ShellResult> run_argv(std::string command, std::vector<std::string> argv,
                                     ShellOptions options) {
  process::Options spawn{.argv = std::move(argv)};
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
        co_return refused;
      }
    }
  }
  process::Limits limits{.timeout = options.timeout};
  // A cancelled await stops the worker's run, which kills the command's process tree.
  auto run = [command = std::move(command), spawn = std::move(spawn), limits, goal, root,
              origin = options.origin, confined, confinement](std::stop_token stop) mutable {
    if (confined) {
      std::error_code ec;
      const std::filesystem::path work = root.empty() ? std::filesystem::current_path(ec) : root;
      spawn.confinement = project_confinement(work, confinement);
      // The network setting is for the project's own commands, never the model's.
      if (origin == CommandOrigin::kModel) spawn.confinement->network = process::Network::kNone;
    }
    BeforeCommand before;
    if (goal) before = look_before_command(*goal, root, stop);
    ShellResult result = run_blocking(std::move(command), spawn, limits, stop);
    if (goal) note_command_writes(*goal, root, before, origin, stop);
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

aio::Awaitable<ShellResult> run_shell_command(std::string command, ShellOptions options) {
  std::vector<std::string> argv = process::shell_argv(command);
  co_return co_await run_argv(std::move(command), std::move(argv), options);
}

aio::Awaitable<ShellResult> run_command(std::vector<std::string> argv, ShellOptions options) {
  std::string command;
  for (const std::string& word : argv)
    command += (command.empty() ? "" : " ") + word;
  options.confined = false;
  co_return co_await run_argv(std::move(command), std::move(argv), options);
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
