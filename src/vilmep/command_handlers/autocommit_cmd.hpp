// /auto-commit: shows or sets the project's `auto_commit` flag, which decides whether a goal
// commits its changes.
//
//   autocommit_cmd({"on"});   // saves true, "\nAuto-commit setting updated to ON"
//
// No words show the state and the usage; "status" only the state; "on" and "off" (any letter
// case) save the flag through load_config_copy and save_project_config, so a refused or failed
// save changes nothing. Loop thread; never touches the input box.
#pragma once

#include <string>
#include <vector>

namespace vilmep::command_handlers {

void autocommit_cmd(const std::vector<std::string>& params);

}  // namespace vilmep::command_handlers
