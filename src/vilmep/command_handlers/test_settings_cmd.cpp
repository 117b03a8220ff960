/*
 * Binds the shared command-block handler to the "testing" block: a constant table supplies the
 * key, the command name and the messages, and the entry point passes it on with the user's words
 * and the typed line.
 */
#include "vilmep/command_handlers/test_settings_cmd.hpp"

#include "vilmep/command_handlers/command_block_settings.hpp"

namespace vilmep::command_handlers {

namespace {

// Designated initialisers must follow the declaration order of the members in CommandBlockTexts.
constexpr CommandBlockTexts kTestingTexts = {
    .block_key = "testing",
    .status_header = "\nTesting status:",
    .enabled = "\nTesting enabled.",
    .disabled = "\nTesting disabled.",
    .saved = "\nSaved testing command: ",
    .now_on = "Testing is now on.",
    .set_missing =
        "\nError: /testing set requires a command. Usage: /testing set [\"test command\"]",
    .set_blank = "\nError: The testing command cannot be empty.",
    .cleared = "\nCleared testing command and disabled testing.",
    .command = "/testing",
};

}  // namespace

void test_settings_cmd(const std::vector<std::string>& testing_args,
                       const std::optional<std::string>& typed) {
  run_command_block_settings(kTestingTexts, testing_args, typed);
}

}  // namespace vilmep::command_handlers
