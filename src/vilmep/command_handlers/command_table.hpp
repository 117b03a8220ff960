// The slash-command vocabulary of the input box. Every command is one CommandRecord (see
// command_table.cpp): its name, its handler with the argument it receives and whether it runs at
// once or as a background task, whether it needs a signed-in user, whether a plain Enter submits
// it, the sub-command words completion offers, and its help row and usage line. The other views
// (the valid names, the login gate, the sub-command map, the usage texts) are derived from the
// records.
//
//   is_valid_command("/goal");                       // true; "/GOAL" is false (callers lower-case)
//   const CommandHandler* h = find_command_handler("/help");   // h->arg == HandlerArg::kFirstWord
//   command_usage("/dev-rate");                      // "Usage: /dev-rate [rate]"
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

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

// A command with the sub-command words completion offers for it, in order.
struct SubcommandRow {
  std::string_view command;
  std::span<const std::string_view> words;
};

// The 25 accepted commands, in the order of the records.
extern const std::array<std::string_view, 25> VALID_COMMANDS;

// The sub-command words completion offers, one row per command that has any, in the order of
// the records; the handlers parse their arguments themselves.
extern const std::span<const SubcommandRow> SUBCOMMAND_MAP;

namespace subcommand_words_of {
inline constexpr std::array<std::string_view, 4> kThinking{"more", "fast", "max", "default"};
}  // namespace subcommand_words_of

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

// What a handler is given: `words` for kParams and kLines, `first_word` for kFirstWord; for
// kParams also `typed_line`, the first line as typed (quotes kept), when the lines were given.
struct HandlerInput {
  std::optional<std::vector<std::string>> words;
  std::optional<std::string> first_word;
  std::optional<std::string> typed_line;
  bool operator==(const HandlerInput&) const = default;
};

// A direct handler runs to its end inside the dispatch; a background handler's coroutine is
// started with background_task and the dispatcher returns at once. Both are given the context
// the dispatcher builds from the session (what they work on) and their input.
using DirectHandler = void (*)(const command_handlers::CommandContext&, const HandlerInput&);
using BackgroundHandler = aio::Awaitable<void> (*)(command_handlers::CommandContext, HandlerInput);

// How a command's handler is called: exactly one of `direct` and `background` is set.
struct CommandHandler {
  HandlerArg arg;
  DirectHandler direct;
  BackgroundHandler background;
};

// A row under a command's help row (the goal directives under /goal).
struct HelpDetail {
  std::string_view label;        // "#yolo"
  std::string_view description;  // "Allow any shell command ..."
};

// Everything the program knows about one command.
struct CommandRecord {
  std::string_view name;  // "/linting"
  CommandHandler handler;
  bool login_required = false;  // refused when signed out or on an end-of-life version
  bool single_line = true;      // a plain Enter submits it
  std::span<const std::string_view> subcommands;  // completion words, in order
  // The arguments as the help row and the usage line show them after the name: "[rate]".
  std::string_view arguments;
  // The arguments of the usage line where it spells them differently from the help row.
  std::string_view usage_arguments;
  // The help row's description; help_cmd places the rows.
  std::string_view summary;
  std::span<const HelpDetail> help_details;  // rows shown under the help row
};

// The record of `command`; null for an unknown command.
const CommandRecord* find_command(std::string_view command);

// The handler of `command`; null for an unknown command.
const CommandHandler* find_command_handler(std::string_view command);

// "Usage: <name>" and the command's usage arguments, if any. std::out_of_range for an unknown
// command.
std::string command_usage(std::string_view command);

// The input a row's handler receives from the dispatcher's `lines` and `params`.
HandlerInput handler_input(HandlerArg arg, const std::optional<std::vector<std::string>>& lines,
                           const std::optional<std::vector<std::string>>& params);

}  // namespace vilmep::command_handlers
