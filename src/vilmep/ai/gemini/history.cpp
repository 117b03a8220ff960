/*
 * Builds Gemini's contents and system instruction in one pass over the provider history, and
 * appends later turns in the same content shape.
 */
#include "vilmep/ai/gemini/history.hpp"

#include <utility>

#include "vilmep/ai/chat_log.hpp"
#include "vilmep/ai/gemini/content.hpp"

namespace vilmep::ai::gemini {

GeminiHistory prepare_gemini_history(const GeminiOptions& options, const std::string& prompt) {
  // The prompt has no step of its own below, so it reaches the contents only through the list
  // built here.
  const json::Json messages =
      build_provider_history(options.messages.value_or(json::Json()), prompt);
  GeminiHistory out{json::Json::array(), std::nullopt};
  std::string instruction;
  // A flag rather than a test for empty text: an empty first system text followed by "B" still
  // gives the separator and then "B".
  bool first = true;
  auto add_system_text = [&](const std::string& text) {
    if (!first) instruction += "\n\n";
    instruction += text;
    first = false;
  };
  for (const json::Json& message : messages) {
    const std::string& role = message["role"].get_ref<const std::string&>();
    const std::string& text = message["content"].get_ref<const std::string&>();
    if (role == "system") {
      add_system_text(text);
      continue;
    }
    out.contents.push_back(
        content(role == "assistant" ? "model" : "user", json::Json::array({text_part(text)})));
  }
  // Added after the loop, so it follows the system messages of the history; skipping an empty one
  // avoids a trailing separator.
  if (options.system_instruction && !options.system_instruction->empty()) {
    add_system_text(*options.system_instruction);
  }
  if (!instruction.empty()) out.system_instruction = std::move(instruction);
  return out;
}

json::Json extend_message_history(json::Json history, std::string role, json::Json parts) {
  if (history.is_null()) history = json::Json::array();
  history.push_back(content(std::move(role), std::move(parts)));
  return history;
}

}  // namespace vilmep::ai::gemini
