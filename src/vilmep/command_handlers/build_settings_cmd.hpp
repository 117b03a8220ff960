// /building: shows or changes the `building` block of the project configuration, whether a goal
// builds the project and the shell command that does it.
//
//   build_settings_cmd({"set", "make", "build"});   // "\nSaved building command: make build"
//
// No words or "status" show the block; "on", "off", "set <command words>" and "clear" change it
// (see command_block_settings.hpp). Loop thread; never touches the input box.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vilmep::command_handlers {

// `typed`: the command's first line as typed, when the input box gave it (see
// run_command_block_settings).
void build_settings_cmd(const std::vector<std::string>& building_args,
                        const std::optional<std::string>& typed = std::nullopt);

}  // namespace vilmep::command_handlers
