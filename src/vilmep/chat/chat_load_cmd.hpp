// /load <filename> in chat mode: replaces the conversation with one read from a transcript in
// the project's hidden folder.
//
//   background_task(chat_load_cmd("notes"));   // reads <root>/.vilmep/notes, else notes.md
//
// A name without extension that names no file is tried again with ".md"; a name that leads
// outside the project (absolute, "..", a link) is refused as /load-goals refuses it. The file is
// read as strict UTF-8 and parsed in one pass, in a worker thread (CR LF and CR become LF; one
// leading byte-order mark is dropped), into user and assistant messages; the chat router makes
// the load the chat's current task, so the reset key stops it. Both chat logs are replaced: the model
// log by a fresh system message followed by the messages, the visible log by the messages. An
// unreadable or empty transcript prints a red line and changes nothing. Loop thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep::chat {

// The messages of a transcript's text, in order: {"role": "user" | "assistant", "content"}.
// A block starts at a line "###", whitespace, User, Vilmep or Assistant (any case), optional
// whitespace; its content is trimmed and an empty block is dropped; text before the first
// heading is ignored.
std::vector<json::Json> parse_transcript(std::string_view content);

aio::Awaitable<void> chat_load_cmd(std::optional<std::string> filename);

}  // namespace vilmep::chat
