#include "vilmep/ai/tools/restricted_shell.hpp"

#include <optional>
#include <utility>

#include "base/log/logging.hpp"

#include "vilmep/ai/tools/shell_git_settings.hpp"
#include "vilmep/ai/tools/shell_policy.hpp"
#include "vilmep/ai/tools/tool_arguments.hpp"

namespace vilmep::ai::tools {

namespace {

aio::Awaitable<ShellApproval> refusal_of_policy(std::string command, json::Json config,
                                                ShellPolicyScope scope) {
  const std::pair<bool, std::optional<std::string>> verdict =
      is_command_blocked(command, config, scope);
  ShellApproval approval;
  if (verdict.first) {
    approval.refusal = verdict.second.value_or("");
    co_return approval;
  }
  std::optional<std::string> refusal =
      co_await git_settings_refusal(std::move(command), std::move(scope.project_root));
  approval.refusal = std::move(refusal);
  co_return approval;
}

}  // namespace

aio::Awaitable<std::string> restricted_shell(std::string command, ShellToolOptions options,
                                             ShellReach reach) {
  json::Json config = shell_project_config();
  logging::get_logger().info("[TOOL] restricted_shell('{}')", command);
  ShellDecision decide = [config = std::move(config),
                          scope = shell_policy_scope(reach)](std::string prepared) {
    return refusal_of_policy(std::move(prepared), config, scope);
  };
  co_return co_await run_shell_tool(std::move(command), decide, options);
}

Tool restricted_shell_tool() {
  return Tool{"restricted_shell",
              AsyncToolFunction([](json::Json arguments, RequestContext& context) {
                check_tool_arguments(arguments, "restricted_shell", {"command"});
                const ShellReach reach =
                    context.shell_runs_checks ? ShellReach::kRunChecks : ShellReach::kInspect;
                // A step that only reads keeps nothing its commands wrote.
                return restricted_shell(text_argument(arguments, "command"),
                                        {.only_reads = reach == ShellReach::kInspect}, reach);
              })};
}

}  // namespace vilmep::ai::tools
