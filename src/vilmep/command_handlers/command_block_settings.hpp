// The common body of /building and /testing: show or change one block of the project
// configuration that holds `enabled` and a shell `command`. The two commands differ only in the
// block they change and in the words of their messages, which CommandBlockTexts carries.
//
//   run_command_block_settings(kBuildingTexts, {"set", "make", "all"});
//
// Subcommands (any letter case): status, on, off, set <command> (as typed, typed_command), clear.
// A command holding a control character is refused (command_refusal); every command shown is
// shown escaped. Changes go through load_config_copy and save_project_config, so a refused or
// failed save changes nothing. Loop thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace vilmep::command_handlers {

struct CommandBlockTexts {
  std::string_view block_key;      // "building"
  std::string_view status_header;  // "\nBuilding status:"
  std::string_view enabled;        // "\nBuilding enabled."
  std::string_view disabled;       // "\nBuilding disabled."
  std::string_view saved;          // "\nSaved building command: "
  std::string_view now_on;         // "Building is now on." after a saved command
  std::string_view set_missing;    // "set" without words
  std::string_view set_blank;      // "set" with blank words only
  std::string_view cleared;        // "\nCleared building command and disabled building."
  std::string_view command;        // "/building": its usage line comes from its record
};

// `cfg` with a well-formed block: {enabled: false, command: ""} when the value is absent or
// not a map, missing keys added otherwise.
void ensure_command_block(json::Json& cfg, std::string_view block_key);

// Prints the status entries of the block (header, enabled, command), then the usage line when
// `with_usage` (the command was typed without words).
void print_command_block_status(const CommandBlockTexts& texts, const json::Json& cfg,
                                bool with_usage);

// Runs one command with its parameters; `typed` is the command's first line as typed, when the
// input box gave it.
void run_command_block_settings(const CommandBlockTexts& texts,
                                const std::vector<std::string>& params,
                                const std::optional<std::string>& typed = std::nullopt);

}  // namespace vilmep::command_handlers
