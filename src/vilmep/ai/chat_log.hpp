// The chat history a provider request opens with.
//
// A caller hands the model gateway a provider-neutral history: a JSON array of messages, each an
// object with a "role" ("system", "user" or "assistant") and a text "content". A provider turns
// it into its own message list with build_provider_history, which validates it, copies it (only
// role and content, in that order) and makes sure the current prompt is its last user message:
//
//   json::Json history = build_provider_history(state.chat.messages, prompt);
//
// The copy is independent of the caller's history, so a provider may extend or reshape it freely.
// Validation stops at the first bad message; on failure nothing is returned and the caller's
// history is unchanged. No state; callable from any thread.
#pragma once

#include <stdexcept>
#include <string>

#include "base/json/json.hpp"

namespace vilmep::ai {

// The history, or one of its messages, is not the right kind of value.
class HistoryTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A message is not a text message of one of the three roles.
class HistoryValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Copy and validate provider-neutral text messages without side effects.
// `messages` is null (an empty history) or an array. Throws HistoryTypeError "messages must be a
// list of message dictionaries" for anything else, HistoryTypeError "every history message must
// be a dictionary" for an element that is not an object, and HistoryValueError "history messages
// must contain only text system, user, or assistant messages" for a missing or unknown role
// (case matters) or content that is missing or not a string.
json::Json copy_canonical_history(const json::Json& messages);

// Return copied history with the current user prompt present exactly once.
// The copy gets {"role": "user", "content": prompt} appended unless its last message is exactly
// that. Throws what copy_canonical_history throws.
json::Json build_provider_history(const json::Json& messages, const std::string& prompt);

}  // namespace vilmep::ai
