// Console output and the input hand-back: what a module prints goes through the terminal
// application while one exists (plain standard output before), and receive_command returns the
// input box to the user once a command is done.
//
//   cout("\nCreated " + path, "green");          // through the terminal application
//   receive_command();                            // back to command mode, input enabled
//
// Loop thread only.
#pragma once

#include <string_view>

#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep {

// Prints one entry through the terminal application's print with `style` ("red", "yellow",
// "green", "white", "blue", "bold", "bold green", "markdown"...). While no application exists,
// writes the text and a line break to standard output with control sequences removed.
void cout(std::string_view text, std::string_view style = "default");
// Prints the runs of `text` as one entry, each in its own style (plain text without an
// application).
void cout(const StyledText& text);

// Hands the input box back to the user: input mode COMMAND, then the application's
// enable_input. Needs the session record.
void receive_command();

}  // namespace vilmep
