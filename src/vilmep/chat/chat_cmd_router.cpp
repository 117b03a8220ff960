/*
 * Recognises a chat line that is a command and passes it to the matching handler. Lookup goes
 * through the shared command table, and the switch then decides which of the remaining words a
 * handler receives. The answer tells the caller whether the line was consumed.
 */
#include "vilmep/chat/chat_cmd_router.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/text/pystr.hpp"

#include "vilmep/chat/chat_end_cmd.hpp"
#include "vilmep/chat/chat_help_cmd.hpp"
#include "vilmep/chat/chat_load_cmd.hpp"
#include "vilmep/chat/chat_save_cmd.hpp"
#include "vilmep/chat/chat_thinking_cmd.hpp"
#include "vilmep/session/background_tasks.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::chat {

namespace {

// The pointer leads into the constant table and therefore stays valid; null means no match. The
// comparison is exact, so callers lower-case the word first.
const ChatCommand* find_command(std::string_view word) {
  for (const ChatCommand& command : CHAT_COMMANDS) {
    if (command.word == word) return &command;
  }
  return nullptr;
}

std::optional<std::string> first_of(const std::vector<std::string>& params) {
  if (params.empty()) return std::nullopt;
  return params.front();
}

}  // namespace

bool is_chat_command(std::string_view word) {
  return find_command(word) != nullptr;
}

bool dispatch_chat_command(std::string_view command_str) {
  std::vector<std::string> words = text::split(text::strip(command_str));
  if (words.empty()) return false;
  // Only the command word is lower-cased: "/SAVE Notes.md" finds /save and still passes "Notes.md"
  // unchanged.
  const ChatCommand* command = find_command(text::to_lower(words.front()));
  if (command == nullptr) return false;
  const std::vector<std::string> params(words.begin() + 1, words.end());
  switch (command->handler) {
    case ChatHandler::kThinking:
      chat_thinking_cmd(params);
      break;
    case ChatHandler::kHelp:
      chat_help_cmd();
      break;
    case ChatHandler::kLoad:
      // The chat's task, so that the reset key stops a long load.
      get_state().chat.current_chat_task =
          background_task(chat_load_cmd(first_of(params)), "chat_load");
      break;
    case ChatHandler::kSave:
      if (params.size() >= 2) {
        cout("\nUsage: /save [filename]", "red");
        // Wrong usage still counts as handled, so the line is not taken for a message to the
        // model.
        return true;
      }
      chat_save_cmd(first_of(params));
      break;
    case ChatHandler::kEnd:
      chat_end_cmd();
      break;
  }
  return true;
}

}  // namespace vilmep::chat
