// /help: the full help text (a heading, the table of slash commands and goal directives, the key
// hints, a tip and the links to the online instructions and the terms), or, with an argument,
// that command's entry of the README command reference rendered as Markdown. The rows of the
// table come from the command records (command_table.hpp); help_cmd fixes their order.
//
//   help_cmd(context);            // 47 output entries, always the same
//   help_cmd(context, "//GOAL");  // looks up "/goal": "\n/goal" in green, then its entry
//
// An argument is trimmed, stripped of leading "/", lower-cased and given one "/". A command
// without a non-empty entry (the README may lack one, or not have been read yet) gets its help
// row after an empty line and its usage line ("Usage: /goal [continue]", white); any other name
// gets "\nCommand '<name>' not recognized." in red. The links come
// only from the settings instructions_url() and terms_url(). Loop thread; never touches the
// input box.
#pragma once

#include <optional>
#include <string>

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

void help_cmd(const CommandContext& context,
              const std::optional<std::string>& target_command = std::nullopt);

}  // namespace vilmep::command_handlers
