/*
 * Holds the wording and the block key for /building and hands them, with the arguments, to the
 * shared run_command_block_settings.
 */
#include "vilmep/command_handlers/build_settings_cmd.hpp"

#include "vilmep/command_handlers/command_block_settings.hpp"

namespace vilmep::command_handlers {

namespace {

// Designated initialisers must follow the order in which CommandBlockTexts declares its fields.
// The usage in set_missing is written out by hand, so it has to change along with the command's
// syntax.
constexpr CommandBlockTexts kBuildingTexts = {
    .block_key = "building",
    .status_header = "\nBuilding status:",
    .enabled = "\nBuilding enabled.",
    .disabled = "\nBuilding disabled.",
    .saved = "\nSaved building command: ",
    .now_on = "Building is now on.",
    .set_missing =
        "\nError: /building set requires a command. Usage: /building set [\"build command\"]",
    .set_blank = "\nError: The building command cannot be empty.",
    .cleared = "\nCleared building command and disabled building.",
    .command = "/building",
};

}  // namespace

void build_settings_cmd(const std::vector<std::string>& building_args,
                        const std::optional<std::string>& typed) {
  run_command_block_settings(kBuildingTexts, building_args, typed);
}

}  // namespace vilmep::command_handlers
