#include "vilmep/ai/tools/restricted_shell.hpp"

#include <exception>
#include <utility>

#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/ai/tools/shell_policy.hpp"
#include "vilmep/ai/tools/tool_arguments.hpp"

namespace vilmep::ai::tools {

aio::Awaitable<std::string> restricted_shell(std::string command, ShellToolOptions options) {
  const json::Json config = shell_project_config();
  logging::get_logger().info("[TOOL] restricted_shell('{}')", command);
  std::string failure;
  try {
    command = text::strip(command);
    if (command.empty()) co_return shell_error(command, kEmptyCommandMessage);
    check_shell_syntax(command);
    const auto [blocked, message] = is_command_blocked(command, config);
    if (blocked) co_return shell_error(command, message.value_or(""));
    co_return co_await run_shell_step(command, options);
  } catch (const std::exception& e) {
    failure = shell_failure_answer(command, e);
  }
  co_return failure;
}

Tool restricted_shell_tool() {
  return Tool{"restricted_shell", AsyncToolFunction([](json::Json arguments, RequestContext&) {
                check_tool_arguments(arguments, "restricted_shell", {"command"});
                return restricted_shell(text_argument(arguments, "command"));
              })};
}

}  // namespace vilmep::ai::tools
