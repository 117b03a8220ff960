/*
 * Carries a shell command from raw text to an answer string: trimming, a quoting check, the
 * caller's decision, then the run. A std::exception raised on this path becomes a text answer, so
 * the awaiting tool gets a string either way. The policy helpers read the session state afresh at
 * each call.
 */
#include "vilmep/ai/tools/shell_tool_steps.hpp"

#include <stdexcept>
#include <utility>

#include "base/log/logging.hpp"
#include "base/shellwords/shellwords.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/ai/tools/shell_policy.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::ai::tools {

void check_shell_syntax(std::string_view command) {
  if (!shellwords::split(command)) {
    throw std::invalid_argument("the command line has an unclosed quote or a trailing backslash");
  }
}

json::Json shell_project_config() {
  const std::optional<json::Json>& config = get_project_state().project_config;
  if (!config || !json::is_truthy(*config)) return json::Json::object();
  return *config;
}

ShellPolicyScope shell_policy_scope(ShellReach reach) {
  return {.project_root = get_project_state().project_root, .reach = reach};
}

aio::Awaitable<std::string> run_shell_step(std::string command, ShellToolOptions options) {
  ShellOptions run_options;
  run_options.timeout = options.timeout;
  run_options.origin = CommandOrigin::kModel;
  run_options.confined = options.confined;
  run_options.apply_writes = !options.only_reads;
  const ShellResult result = co_await run_shell_command(std::move(command), run_options);
  co_return process_shell_output(result.to_json());
}

std::string shell_failure_answer(std::string_view command, const std::exception& error) {
  logging::get_logger().error("Error executing shell command '{}': {}", command, error.what());
  return shell_error(command, kCommandFailedMessage);
}

aio::Awaitable<std::string> run_shell_tool(std::string command, ShellDecision decide,
                                           ShellToolOptions options) {
  std::string failure;
  try {
    // Overwriting `command` makes the decision, the run and the error answers refer to the same
    // trimmed text.
    command = text::strip(command);
    if (command.empty()) co_return shell_error(command, kEmptyCommandMessage);
    check_shell_syntax(command);
    ShellApproval approval = co_await decide(command);
    // The presence of the optional decides, not its content: an empty message still refuses.
    if (approval.refusal) {
      const std::string refusal = std::move(*approval.refusal);
      co_return shell_error(command, refusal);
    }
    // Confinement is only ever lifted here; without a person's approval the caller's own setting
    // stands.
    if (approval.by_person) options.confined = false;
    // Awaiting inside the try lets the handler see errors of the run; `command` is copied because
    // that handler still needs it.
    co_return co_await run_shell_step(command, options);
  } catch (const std::exception& e) {
    failure = shell_failure_answer(command, e);
  }
  co_return failure;
}

}  // namespace vilmep::ai::tools
