// Compaction of the chat's model history, run before every chat reply.
//
//   co_await compact_chat_log_if_needed();   // in the reply task, before the model request
//
// When the token sum of `chat_log` is above CHAT_TOKEN_THRESHOLD, tool-call messages are dropped
// (a new list); when it is still above and the log holds at least CHAT_MIN_MESSAGES user and
// assistant messages, one block from the middle of the conversation (about
// CHAT_COMPACTION_PERCENT of the log, from a user message to an assistant message) is replaced
// by one assistant message holding a model-written summary. At most one block per call. Only
// `chat_log` changes, never `visible_chat_log` nor a message. Token counts run on a worker
// thread. A failed summary request is logged and leaves the block in place; other errors (a
// message without "role") reach the caller. Loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep {

aio::Awaitable<void> compact_chat_log_if_needed();

// The parts of a pass, open to tests.

// A block of the history: indices of its first and last message, both included.
struct CompactionBlock {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const CompactionBlock&) const = default;
};

// The block of about `target_count` messages around the middle of the messages after the
// leading system messages, widened to start on a user message and end on an assistant message;
// none when no such block exists.
std::optional<CompactionBlock> select_compaction_block(const std::vector<json::Json>& history,
                                                       std::size_t target_count);

// The number of messages a pass aims to summarise in a log of `length` messages: 20 % rounded
// half to even.
std::size_t compaction_target_count(std::size_t length);

// The summed tokens of the messages' "content" (missing counts as "").
aio::Awaitable<std::int64_t> count_chat_tokens(std::vector<json::Json> messages);

// `chat_log` replaced by a new list without "tool" messages and assistant messages that carry
// tool calls.
void remove_tool_messages();

}  // namespace vilmep
