// The slash-command vocabulary of the input box: which commands exist, which need a signed-in
// user, which a plain Enter submits, the sub-command words completion offers, and the handler of
// each command with the argument it receives and whether it runs at once or as a background task.
//
//   is_valid_command("/goal");                       // true; "/GOAL" is false (callers lower-case)
//   const CommandHandler* h = find_command_handler("/help");   // h->arg == HandlerArg::kFirstWord
//
// All tables are constants (no start-up cost). Membership tests compare exactly: the callers
// lower-case the command word first. dispatch_command (command_dispatch.hpp) runs the handlers.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"

namespace vilmep {

// The 25 accepted commands, in the table's order.
inline constexpr std::array<std::string_view, 25> VALID_COMMANDS{
    "/init",      "/reindex",     "/quit",
    "/exit",      "/help",        "/login",
    "/usage",     "/feedback",    "/payment-details",
    "/add-funds", "/logout",      "/goal",
    "/epic",      "/load-goals",  "/auto-charge",
    "/dev-rate",  "/auto-commit", "/chat",
    "/clear",     "/linting",     "/logging",
    "/testing",   "/building",    "/upgrade",
    "/mcp"};

// The 11 commands that need a signed-in user and a version that has not reached end of life.
inline constexpr std::array<std::string_view, 11> LOGIN_REQUIRED_COMMANDS{
    "/init", "/reindex",    "/usage",       "/feedback", "/payment-details", "/add-funds", "/goal",
    "/epic", "/load-goals", "/auto-charge", "/chat"};

// The commands a plain Enter submits (the same 25, in an order of their own).
inline constexpr std::array<std::string_view, 25> SINGLE_LINE_COMMANDS{
    "/init",     "/reindex",     "/quit",       "/exit",
    "/help",     "/mcp",         "/usage",      "/payment-details",
    "/login",    "/logout",      "/feedback",   "/add-funds",
    "/goal",     "/epic",        "/load-goals", "/auto-charge",
    "/dev-rate", "/auto-commit", "/chat",       "/clear",
    "/linting",  "/logging",     "/testing",    "/building",
    "/upgrade"};

// A command with the sub-command words completion offers for it, in order.
struct SubcommandRow {
  std::string_view command;
  std::span<const std::string_view> words;
};

namespace subcommand_words_of {
inline constexpr std::array<std::string_view, 3> kOnOffStatus{"on", "off", "status"};
inline constexpr std::array<std::string_view, 5> kSettings{"on", "off", "set", "clear", "status"};
inline constexpr std::array<std::string_view, 1> kContinue{"continue"};
inline constexpr std::array<std::string_view, 2> kMcp{"list", "reload"};
inline constexpr std::array<std::string_view, 4> kThinking{"more", "fast", "max", "default"};
}  // namespace subcommand_words_of

// The sub-command words completion offers; the handlers parse their arguments themselves.
inline constexpr std::array<SubcommandRow, 9> SUBCOMMAND_MAP{{
    {"/auto-charge", subcommand_words_of::kOnOffStatus},
    {"/auto-commit", subcommand_words_of::kOnOffStatus},
    {"/building", subcommand_words_of::kSettings},
    {"/linting", subcommand_words_of::kSettings},
    {"/testing", subcommand_words_of::kSettings},
    {"/logging", subcommand_words_of::kOnOffStatus},
    {"/goal", subcommand_words_of::kContinue},
    {"/chat", subcommand_words_of::kContinue},
    {"/mcp", subcommand_words_of::kMcp},
}};

// The chat-mode command "/thinking" and its words (not a command outside chat mode).
inline constexpr std::array<SubcommandRow, 1> CHAT_SUBCOMMAND_MAP{{
    {"/thinking", subcommand_words_of::kThinking},
}};

// The sub-command words of `command` in `map`; empty when it has no row.
std::span<const std::string_view> subcommand_words(std::span<const SubcommandRow> map,
                                                   std::string_view command);

bool is_valid_command(std::string_view command);
bool is_login_required(std::string_view command);
bool is_single_line_command(std::string_view command);

// Which argument a handler receives, built from what the dispatcher got.
enum class HandlerArg {
  kNone,       // nothing
  kFirstWord,  // the first parameter, absent when there are none
  kParams,     // the parameter list as received (absent when not given)
  kLines,      // all lines of the submitted text (absent when submitted with Enter)
};

// What a handler is given: `words` for kParams and kLines, `first_word` for kFirstWord.
struct HandlerInput {
  std::optional<std::vector<std::string>> words;
  std::optional<std::string> first_word;
  bool operator==(const HandlerInput&) const = default;
};

// A direct handler runs to its end inside the dispatch; a background handler's coroutine is
// started with background_task and the dispatcher returns at once.
using DirectHandler = void (*)(const HandlerInput&);
using BackgroundHandler = aio::Awaitable<void> (*)(HandlerInput);

// One row of the handler table: exactly one of `direct` and `background` is set.
struct CommandHandler {
  std::string_view command;
  HandlerArg arg;
  DirectHandler direct;
  BackgroundHandler background;
};

// The handler row of `command`; null for a command without one (never for a valid command).
const CommandHandler* find_command_handler(std::string_view command);

// The input a row's handler receives from the dispatcher's `lines` and `params`.
HandlerInput handler_input(HandlerArg arg, const std::optional<std::vector<std::string>>& lines,
                           const std::optional<std::vector<std::string>>& params);

}  // namespace vilmep
