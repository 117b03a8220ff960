#include "vilmep/chat/chat_thinking_cmd.hpp"

#include <string>

#include <fmt/format.h>

#include "base/text/pystr.hpp"

#include "vilmep/enums.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::chat {

namespace {

// The lower-case level names as a bracketed, quoted list: "['default', 'more', ...]".
std::string accepted_levels() {
  std::string out = "[";
  for (ThinkingLevel level : enum_members<ThinkingLevel>()) {
    if (out.size() > 1) out += ", ";
    out += '\'';
    out += text::to_lower(enum_name(level));
    out += '\'';
  }
  return out + "]";
}

}  // namespace

void chat_thinking_cmd(std::vector<std::string> params) {
  ChatState& chat = get_chat_state();
  if (params.empty()) {
    cout("\nCurrent thinking level: " + std::string(enum_name(chat.thinking_level)), "green");
    return;
  }
  const std::string word = text::to_lower(params.front());
  for (ThinkingLevel level : enum_members<ThinkingLevel>()) {
    if (text::to_lower(enum_name(level)) != word) continue;
    chat.thinking_level = level;
    cout("\nThinking level set to: " + std::string(enum_name(level)), "green");
    return;
  }
  cout(fmt::format("\nInvalid thinking level: {}. Available: {}", word, accepted_levels()), "red");
}

}  // namespace vilmep::chat
