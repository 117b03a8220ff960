// Chat transcripts: the Markdown file a chat conversation is saved to and loaded from.
//
//   co_await transcript_writer(snapshot, "notes");   // writes <root>/.vilmep/notes.md
//
// A transcript is one block per message, "### <Heading>\n<content>\n", the blocks joined by one
// line break; the heading comes from the role (assistant and vilmep: "Vilmep", user: "User", no
// role: "Message", any other role capitalised), cleaned as input (text::clean_input: no escape
// sequence, no control character but line breaks and tabs). The writer prepares the whole text first, then
// writes it atomically (temporary file and rename) from a worker thread, so a failed write never
// destroys an existing transcript. Loop thread.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep {

// The heading of a message of `role` ("" when the message has none).
std::string transcript_heading(std::string_view role);

// The file text of `messages` (maps with "role" and "content"; other keys are ignored), cleaned.
// Throws
// std::invalid_argument for a message that is not a map.
std::string format_transcript(const std::vector<json::Json>& messages);

// Whether the last path component of `name` has an extension: a dot after its leading dots
// ("notes." has one, ".notes" has none).
bool has_extension(std::string_view name);

// "chat_transcript_<%Y-%m-%d_%H-%M-%S of `when`, local time>.md".
std::string default_transcript_name(std::time_t when);

// Writes `messages` to <project_root>/.vilmep/<filename> (the default name when none or empty;
// ".md" appended to a name without extension), creating missing folders, and prints
// "\nChat transcript saved to: <path>" in green. Failures (a link or a folder where the file
// would go, a write that fails) are logged ("Failed to save chat transcript"), said in a red line
// with their cause ("\nThe chat transcript was not saved: ...") and not raised; cancellation is.
aio::Awaitable<void> transcript_writer(std::vector<json::Json> messages,
                                       std::optional<std::string> filename = std::nullopt);

}  // namespace vilmep
