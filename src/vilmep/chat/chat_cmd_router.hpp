// The chat commands and their dispatcher: the words a chat line may start with to run a chat
// command instead of going to the model.
//
//   if (is_chat_command(text::to_lower(first_word))) dispatch_chat_command(line);
//   for (const ChatCommand& c : CHAT_COMMANDS) offer(c.word);   // the input box's completions
//
// CHAT_COMMANDS lists the seven lower-case words in their fixed order with the handler each
// names; "/end", "/quit" and "/exit" share one. How a handler is called is the dispatcher's
// business: /thinking gets every word after the command, /save the one word (two or more print
// "\nUsage: /save [filename]" in red instead), /load its first word and runs in the background,
// the others get nothing. Loop thread; the dispatcher never waits and lets handler errors pass.
#pragma once

#include <array>
#include <string_view>

namespace vilmep::chat {

enum class ChatHandler { kSave, kLoad, kThinking, kEnd, kHelp };

struct ChatCommand {
  std::string_view word;
  ChatHandler handler;
};

inline constexpr std::array<ChatCommand, 7> CHAT_COMMANDS = {{
    {"/save", ChatHandler::kSave},
    {"/load", ChatHandler::kLoad},
    {"/thinking", ChatHandler::kThinking},
    {"/end", ChatHandler::kEnd},
    {"/quit", ChatHandler::kEnd},
    {"/exit", ChatHandler::kEnd},
    {"/help", ChatHandler::kHelp},
}};

// Whether `word` (already lower-cased) is a key of CHAT_COMMANDS.
bool is_chat_command(std::string_view word);

// Splits the trimmed line at runs of Unicode whitespace, looks the lower-cased first word up in
// CHAT_COMMANDS and runs its handler with the remaining words as typed. Answers false, doing
// nothing, for a line without words or whose first word is no chat command; true otherwise.
bool dispatch_chat_command(std::string_view command_str);

}  // namespace vilmep::chat
