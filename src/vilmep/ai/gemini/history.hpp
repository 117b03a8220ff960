// The conversation of a Gemini request: the first contents made from the chat history and the
// prompt, and the turns a tool loop appends.
//
//   GeminiHistory start = prepare_gemini_history(options, prompt);
//   messages = extend_message_history(messages, "model", reply_parts);
//
// System messages never become contents: their texts, then the options' system instruction,
// joined by an empty line, make the system instruction (absent when that text is empty).
// "assistant" becomes the role "model", every other role "user"; each message is one content
// with one text part. Both functions return new values and leave their arguments unchanged.
#pragma once

#include <optional>
#include <string>

#include "base/json/json.hpp"

#include "vilmep/ai/gemini/settings.hpp"

namespace vilmep::ai::gemini {

struct GeminiHistory {
  json::Json contents;  // an array of {"role", "parts"}
  std::optional<std::string> system_instruction;
};

// Throws what build_provider_history throws for a malformed history.
GeminiHistory prepare_gemini_history(const GeminiOptions& options, const std::string& prompt);

// `history` (null: none) with one more content of `role` holding `parts` as they are. Taken by
// value: a caller that moves its list in saves the copy.
json::Json extend_message_history(json::Json history, std::string role, json::Json parts);

}  // namespace vilmep::ai::gemini
