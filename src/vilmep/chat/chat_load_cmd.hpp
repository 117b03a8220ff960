// /load <filename> in chat mode: replaces the conversation with one read from a transcript in
// the project's hidden folder.
//
//   background_task(chat_load_cmd("notes"));   // reads <root>/.vilmep/notes, else notes.md
//
// A name without extension that names no file is tried again with ".md". The file is read as
// strict UTF-8 in a worker thread (CR LF and CR become LF; one leading byte-order mark is
// dropped), parsed into user and assistant messages, and both chat logs are replaced: the model
// log by a fresh system message followed by the messages, the visible log by the messages. An
// unreadable or empty transcript prints a red line and changes nothing. Loop thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep::chat_command_handlers {

// The messages of a transcript's text, in order: {"role": "user" | "assistant", "content"}.
// A block starts at a line "###", whitespace, User, Vilmep or Assistant (any case), optional
// whitespace; its content is trimmed and an empty block is dropped; text before the first
// heading is ignored.
std::vector<json::Json> parse_transcript(std::string_view content);

aio::Awaitable<void> chat_load_cmd(std::optional<std::string> filename);

}  // namespace vilmep::chat_command_handlers
