// /linting: shows or changes the `linting` block of the project configuration: whether a goal
// lints, the shell command that checks the code and the optional one that fixes it.
//
//   lint_settings_cmd({"set", "npm run lint", "npm run lint -- --fix"});
//
// No words or "status" show the block; "on", "off", "set <check> [fix]" and "clear" change it.
// A command of several words arrives as one (quoted) parameter; nothing is joined. Changes go
// through load_config_copy and save_project_config, so a refused or failed save changes
// nothing. Loop thread; never touches the input box.
#pragma once

#include <string>
#include <vector>

namespace vilmep::command_handlers {

void lint_settings_cmd(const std::vector<std::string>& linting_args);

}  // namespace vilmep::command_handlers
