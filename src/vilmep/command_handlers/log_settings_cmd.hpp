// /logging: switches the tool-call log (.vilmep/tool_call.log) on or off and shows whether it is
// on. The choice is the user setting `logging`, kept in the session's user settings and saved to
// the user settings file, so it holds for later sessions and every project.
//
//   log_settings_cmd(context, {"on"});
//   // saves logging: true, attaches the log, prints "\nTool call logging enabled."
//
// "on" attaches at most one tool-call handler however often it is given; when the log cannot be
// opened it says so in red instead of confirming. Loop thread; never touches the input box.
#pragma once

#include <string>
#include <vector>

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

void log_settings_cmd(const CommandContext& context, const std::vector<std::string>& logging_args);

}  // namespace vilmep::command_handlers
