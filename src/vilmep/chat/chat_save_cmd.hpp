// /save [filename] in chat mode: checks the name, takes a snapshot of the visible conversation
// and starts the transcript writer as a background task.
//
//   chat_save_cmd("notes");        // later: <root>/.vilmep/notes.md and the writer's green line
//   chat_save_cmd(std::nullopt);   // the writer's time-stamped default name
//
// A name must be made of ASCII letters, digits, "_", "-" and "." and must not be "." or "..",
// so a saved transcript stays inside the hidden folder. An empty name counts as none. Prints
// only refusals and failures; the write's outcome comes from the writer. Loop thread; never
// waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vilmep::chat {

// Whether `filename` uses only the permitted characters (and is not "." or "..").
bool is_valid_filename(std::string_view filename);

void chat_save_cmd(std::optional<std::string> filename = std::nullopt);

}  // namespace vilmep::chat
