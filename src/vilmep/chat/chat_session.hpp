// Chat mode: the conversation with the agent about the code base.
//
//   co_await chat_session(/*should_continue=*/false);   // runs until the chat ends
//
// A run sets the input mode to CHAT and reads lines while it stays CHAT. Chat command lines go
// to the chat command dispatcher, command-mode commands are refused, every other line becomes a
// user message whose reply comes from its own task (`current_chat_task`, which the reset key
// cancels). A fresh chat greets and resets both logs at its first non-empty line; a continued
// one keeps them. The chat ends with /end, the reset key, a refused balance or the goal launch
// tool (VilmepAbortChat). An error anywhere outside the reply wait is logged, shown as one red
// line and ends the chat in command mode, so the input box is never left without a reader.
//
// Replies run compaction first (chat_compaction.hpp), then one model request with the chat's
// tools ("list_folder", "fetch_file_digests", "view_file", "restricted_shell", "fetch_url",
// "search_online", "start_goal") and read-only MCP tools; a failed reply is shown and recorded
// as the apology text. Loop thread.
#pragma once

#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"

namespace vilmep {

inline constexpr std::string_view CHAT_INPUT_PLACEHOLDER =
    "Enter your chat message here (Ctrl+S/Ctrl+Enter to submit, /end to end the chat)";

inline constexpr std::string_view kChatApology =
    "Sorry, I couldn't generate a response. Please try again.";

aio::Awaitable<void> chat_session(bool should_continue = false);

// The reply text for `user_message` (already the last entry of `chat_log`): compaction, then the
// model request. Cancellation and VilmepAbortChat pass; a failed request answers kChatApology; a
// failure of compaction is raised.
aio::Awaitable<std::string> respond_to_user(std::string user_message);

// Resets the chat for a new conversation: `chat_log` holds the system message and the greeting,
// `visible_chat_log` the greeting, the thinking level is DEFAULT.
aio::Awaitable<void> prep_chat();

// The chat's system message: the instructions marker, where the README can be fetched, and the
// project's file tree as it is now.
aio::Awaitable<std::string> build_chat_system_message();

}  // namespace vilmep
