// What the project settings commands (/building, /testing, /linting, /auto-commit, /dev-rate)
// share: their trimmed words, how a stored flag or command shows in a status display, the
// repair of a settings block, and the one way they change the project configuration.
//
//   json::Json cfg = load_config_copy();      // the loader's map, copied
//   cfg["auto_commit"] = true;
//   if (save_project_config(cfg)) cout(...);  // the session takes the map only once it is saved
//
// The copy keeps a failed or refused save from changing the running session; the save refuses
// to replace a .vilmeprc that cannot be read as a JSON object. Loop thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace vilmep::command_handlers {

// Every parameter trimmed of surrounding whitespace, in order; empty words stay.
std::vector<std::string> trimmed_words(const std::vector<std::string>& params);

// The project configuration as the loader answers it (a new empty map when that is not a map),
// copied, so that changes reach the session only through a successful save.
json::Json load_config_copy();

// `cfg[key]` made a map holding every key of `defaults`: a value that is absent or not a map is
// replaced by `defaults`; missing keys are added; present values and unknown keys stay.
void ensure_block(json::Json& cfg, std::string_view key, const json::Json& defaults);

// Saves `cfg`, writing the `members` the command set, and prints `confirmation` in green when the
// save succeeded (the configuration layer reports a failure itself).
void save_and_confirm(const json::Json& cfg, std::string_view confirmation,
                      const std::vector<std::vector<std::string>>& members);

// `key` of `block`, or null when the block is no map or lacks the key.
json::Json block_value(const json::Json& cfg, std::string_view block, std::string_view key);

// "on" for the flag true, else "off" (a value that is no flag is never on).
std::string shown_flag(const json::Json& value);

// A stored command as a status shows it: trimmed and on one line, every control, invisible and
// bidirectional character as its escape (text::escape_unprintable), so that it shows as it runs;
// "(none)" when it counts as false or is blank after trimming. A value that is not text shows as
// its JSON text.
std::string shown_command(const json::Json& value);

// Why the typed command `command` is not saved: it holds a control character, which would hide
// part of it on the screen (the red line to print); none when it may be saved.
std::optional<std::string> command_refusal(std::string_view command);

// The command a "set" saves, from the line as the user typed it (`typed`, the command's whole
// first line) when there is one: the text after "set" as typed, quotes included, so that
// `/testing set pytest -k "not X"` saves `pytest -k "not X"`; when that text is one quoted word
// (`"npm test"`), its content. Without a typed line, `words` joined by single spaces.
std::string typed_command(const std::optional<std::string>& typed,
                          const std::vector<std::string>& words);

}  // namespace vilmep::command_handlers
