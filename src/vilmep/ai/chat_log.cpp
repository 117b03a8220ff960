/*
 * Turns a caller's message list into a fresh list that ends with the current prompt.
 * build_provider_history copies and checks through copy_canonical_history, then compares the last
 * entry with the prompt's own message, built by the same helper so that equal role and content
 * mean equal values.
 */
#include "vilmep/ai/chat_log.hpp"

#include <array>
#include <string_view>

namespace vilmep::ai {
namespace {

constexpr std::array<std::string_view, 3> kCanonicalRoles{"system", "user", "assistant"};

bool is_canonical_role(const json::Json& role) {
  if (!role.is_string()) return false;
  const auto& text = role.get_ref<const std::string&>();
  for (std::string_view r : kCanonicalRoles) {
    if (text == r) return true;
  }
  return false;
}

json::Json message(const json::Json& role, const json::Json& content) {
  json::Json out = json::Json::object();
  out["role"] = role;
  out["content"] = content;
  return out;
}

}  // namespace

json::Json copy_canonical_history(const json::Json& messages) {
  json::Json out = json::Json::array();
  if (messages.is_null()) return out;
  if (!messages.is_array())
    throw HistoryTypeError("messages must be a list of message dictionaries");
  for (const auto& item : messages) {
    if (!item.is_object()) throw HistoryTypeError("every history message must be a dictionary");
    const auto role = item.find("role");
    const auto content = item.find("content");
    // The two end() tests must come first, because the later ones dereference the iterators.
    if (role == item.end() || content == item.end() || !is_canonical_role(*role) ||
        !content->is_string()) {
      throw HistoryValueError(
          "history messages must contain only text system, user, or assistant messages");
    }
    out.push_back(message(*role, *content));
  }
  return out;
}

json::Json build_provider_history(const json::Json& messages, const std::string& prompt) {
  json::Json history = copy_canonical_history(messages);
  json::Json current = message("user", prompt);
  // A history ending in user "hi" is left alone for prompt "hi"; one ending in an assistant reply
  // gets it appended, even if "hi" occurs earlier.
  if (history.empty() || history.back() != current) history.push_back(std::move(current));
  return history;
}

}  // namespace vilmep::ai
