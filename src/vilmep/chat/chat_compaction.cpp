/*
 * Shortens the chat history once its token count passes a limit. A pass counts, drops tool
 * traffic, counts again, and only if that was not enough picks a block from the middle and has a
 * model summarise it. The shared chat state is read and changed in place, while counting and the
 * model request suspend the coroutine. Positions in the log are therefore kept as indices and
 * turned into iterators again after each wait.
 */
#include "vilmep/chat/chat_compaction.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/aio/thread.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

// A value as text: null as "", a string as it is, anything else as JSON.
std::string as_text(const json::Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  return json::dumps_line(value);
}

// A message's value as text; a missing key counts as "".
std::string text_value(const json::Json& message, const char* key) {
  const auto it = message.find(key);
  return it == message.end() ? "" : as_text(*it);
}

// The role read by key: a message without one fails with json's out_of_range error.
const json::Json& role_of(const json::Json& message) {
  return message.at("role");
}

// A role that is not a string matches nothing, whereas a missing one throws.
bool has_role(const json::Json& message, std::string_view role) {
  const json::Json& value = role_of(message);
  return value.is_string() && value.get_ref<const std::string&>() == role;
}

// Each message becomes one entry such as "USER: hello", separated by line breaks. A message
// without "role" or "content" makes at() throw.
std::string summary_prompt(const std::vector<json::Json>& messages) {
  std::string text;
  for (const json::Json& message : messages) {
    if (!text.empty()) text += '\n';
    text += text::to_upper(as_text(role_of(message))) + ": " + as_text(message.at("content"));
  }
  return "Please provide a concise bulleted summary of the following conversation segment:\n\n" +
         text;
}

// The model's summary of `messages`, or none when the request failed or answered nothing.
aio::Awaitable<std::optional<std::string>> generate_summary(std::vector<json::Json> messages) {
  // Built outside the try block, so a malformed message reaches the caller instead of being logged
  // as a failed request.
  std::string prompt = summary_prompt(messages);
  try {
    std::vector<LlmModel> models = ai::get_model_catalog(LlmPurpose::SUMMARIES);
    const json::Json results = co_await ai::model_gateway(std::move(models), std::move(prompt));
    const json::Json& answer = ai::first_answer(results);
    if (answer.is_string() && !answer.get_ref<const std::string&>().empty()) {
      co_return answer.get<std::string>();
    }
  } catch (const std::exception& error) {
    logging::get_logger().error("Error generating compaction summary: {}", error.what());
  }
  co_return std::nullopt;
}

aio::Awaitable<void> perform_compaction() {
  ChatState& chat = get_chat_state();
  const std::optional<CompactionBlock> block =
      select_compaction_block(chat.chat_log, compaction_target_count(chat.chat_log.size()));
  if (!block) co_return;
  const auto first = chat.chat_log.begin() + static_cast<std::ptrdiff_t>(block->start);
  const auto last = chat.chat_log.begin() + static_cast<std::ptrdiff_t>(block->end) + 1;
  // A copy, because the log may change while the summary is being written. The extra 1 on the end
  // iterator is there because the block includes its last message.
  std::vector<json::Json> selected(first, last);
  const std::size_t count = selected.size();
  const std::optional<std::string> summary = co_await generate_summary(std::move(selected));
  // Without a summary the block is left as it was, and nothing is lost.
  if (!summary || summary->empty()) co_return;
  std::vector<json::Json>& log = chat.chat_log;
  if (block->end >= log.size()) co_return;  // the log was replaced meanwhile
  const json::Json message = {{"role", "assistant"},
                              {"content", "### Conversation Summary (" + std::to_string(count) +
                                              " messages summarized)\n\n" + *summary}};
  // Computed afresh, since iterators taken before the wait may no longer be valid.
  const auto start = log.begin() + static_cast<std::ptrdiff_t>(block->start);
  // erase() answers the position behind the removed block, which is where the summary belongs.
  // Replacing messages 3 to 8 of an 11-message log leaves 6.
  const auto after = log.erase(start, log.begin() + static_cast<std::ptrdiff_t>(block->end) + 1);
  log.insert(after, message);
}

}  // namespace

// nearbyint() follows the current rounding mode, by default half to even. At 20 % a log of 11
// gives 2.2 and so 2, while a log of 2 gives 0, for which no block is selected.
std::size_t compaction_target_count(std::size_t length) {
  return static_cast<std::size_t>(
      std::nearbyint(static_cast<double>(length) * CHAT_COMPACTION_PERCENT));
}

// Example: a system message at 0, then user and assistant in turn up to 10, with a target of 4.
// The middle is (11 + 1) / 2 = 6, so the block starts out as 4 to 7. Index 4 is an assistant
// message and moves back to 3; index 7 is a user message and moves on to 8. The result, 3 to 8,
// holds six messages, so the target is a guide and not a limit.
std::optional<CompactionBlock> select_compaction_block(const std::vector<json::Json>& history,
                                                       std::size_t target_count) {
  const auto n = static_cast<std::ptrdiff_t>(history.size());
  if (n == 0 || target_count == 0) return std::nullopt;
  const auto role_is = [&history](std::ptrdiff_t i, std::string_view role) {
    return has_role(history[static_cast<std::size_t>(i)], role);
  };
  std::ptrdiff_t first = 0;
  while (first < n && role_is(first, "system"))
    ++first;
  // With system messages alone, the scan ran to the end; going back to 0 keeps the index reads
  // below inside the history.
  if (first == n) first = 0;
  const std::ptrdiff_t mid = (n + first) / 2;
  const auto target = static_cast<std::ptrdiff_t>(target_count);
  std::ptrdiff_t start = std::max(first, mid - target / 2);
  std::ptrdiff_t end = std::min(start + target - 1, n - 1);
  while (start > first && !role_is(start, "user"))
    --start;
  // No user message lies before the start, so the search turns forward; it may run to n when there
  // is none at all.
  if (!role_is(start, "user")) {
    while (start < n && !role_is(start, "user"))
      ++start;
  }
  while (end < n - 1 && !role_is(end, "assistant"))
    ++end;
  // No assistant message follows, so the end moves back, though not past the start.
  if (!role_is(end, "assistant")) {
    while (end > start && !role_is(end, "assistant"))
      --end;
  }
  // The order of the tests matters: start can equal n here, and start >= end rules that out before
  // the role at start is read.
  if (start >= end || !role_is(start, "user") || !role_is(end, "assistant")) return std::nullopt;
  return CompactionBlock{static_cast<std::size_t>(start), static_cast<std::size_t>(end)};
}

// Texts are extracted before the thread switch, so the worker sees only its own strings and not
// the chat state.
aio::Awaitable<std::int64_t> count_chat_tokens(std::vector<json::Json> messages) {
  std::vector<std::string> contents;
  contents.reserve(messages.size());
  for (const json::Json& message : messages)
    contents.push_back(text_value(message, "content"));
  auto count = [contents = std::move(contents)] {
    std::int64_t total = 0;
    for (const std::string& content : contents)
      total += ai::count_tokens(content);
    return total;
  };
  co_return co_await aio::to_thread(count);
}

// The role is read leniently here: a message without one is kept. An assistant message whose
// tool_calls is null or an empty list also stays.
void remove_tool_messages() {
  ChatState& chat = get_chat_state();
  std::vector<json::Json> kept;
  kept.reserve(chat.chat_log.size());
  for (const json::Json& message : chat.chat_log) {
    const std::string role = text_value(message, "role");
    const auto calls = message.find("tool_calls");
    const bool has_tool_calls = calls != message.end() && json::is_truthy(*calls);
    if (role == "tool" || (role == "assistant" && has_tool_calls)) continue;
    kept.push_back(message);
  }
  chat.chat_log = std::move(kept);
}

aio::Awaitable<void> compact_chat_log_if_needed() {
  ChatState& chat = get_chat_state();
  if (chat.chat_log.empty()) co_return;
  const std::int64_t before = co_await count_chat_tokens(chat.chat_log);
  // A total exactly at the threshold still counts as within it.
  if (before <= CHAT_TOKEN_THRESHOLD) co_return;
  remove_tool_messages();
  const std::int64_t after = co_await count_chat_tokens(chat.chat_log);
  if (after <= CHAT_TOKEN_THRESHOLD) co_return;
  // System messages are left out, so they cannot lift a short conversation over the minimum.
  std::size_t conversation = 0;
  for (const json::Json& message : chat.chat_log) {
    if (has_role(message, "user") || has_role(message, "assistant")) ++conversation;
  }
  if (conversation < static_cast<std::size_t>(CHAT_MIN_MESSAGES)) co_return;
  logging::get_logger().info("Compacting chat history due to token limit exceedance.");
  co_await perform_compaction();
}

}  // namespace vilmep
