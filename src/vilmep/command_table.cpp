// The handler table: one row per command, in the order the dispatcher tests them. Commands whose
// handler is not part of this build yet print one yellow line saying so.
#include "vilmep/command_table.hpp"

#include <algorithm>
#include <cstddef>

#include "vilmep/command_handlers/autocharge_cmd.hpp"
#include "vilmep/command_handlers/chat_cmd.hpp"
#include "vilmep/command_handlers/login_cmd.hpp"
#include "vilmep/command_handlers/logout_cmd.hpp"
#include "vilmep/command_handlers/mcp_cmd.hpp"
#include "vilmep/command_handlers/payment_cmd.hpp"
#include "vilmep/command_handlers/topup_cmd.hpp"
#include "vilmep/command_handlers/upgrade_cmd.hpp"
#include "vilmep/command_handlers/usage_cmd.hpp"
#include "vilmep/utils.hpp"

namespace vilmep {
namespace {

namespace ch = command_handlers;
using Words = std::vector<std::string>;

// A command word as a template argument, so that each placeholder row stays one line.
template <std::size_t N>
struct CommandName {
  // N counts the terminating zero of the literal, and copying all N characters keeps it, so text
  // can be read as a C string. The constructor is constexpr and text is public because a class
  // used as a template argument needs both.
  constexpr CommandName(const char (&s)[N]) { std::copy_n(s, N, text); }
  char text[N]{};
};

// Shared by the plain and the awaitable placeholder, so both print the same line.
void print_not_available(std::string_view command) {
  cout("\nThe " + std::string(command) + " command is not available in this build yet.", "yellow");
}

// Each command name makes its own function, which gives a table row a plain function pointer with
// the name built in.
template <CommandName command>
void not_available(const HandlerInput&) {
  print_not_available(command.text);
}

// The awaitable twin of not_available, for rows whose handler is a coroutine. The co_return is
// what makes this function a coroutine; without it the body would end without returning an
// Awaitable.
template <CommandName command>
aio::Awaitable<void> not_available_later(HandlerInput) {
  print_not_available(command.text);
  co_return;
}

// Each row sets exactly one of its two function pointers: the first for a handler that finishes at
// once, the second for one that returns an Awaitable. The HandlerArg must match the field the
// lambda reads, because handler_input fills only that one: a kParams row that read first_word
// would see its default. Rows that read words turn a missing list into an empty one. The array
// size is written out, so it has to change along with the number of rows.
constexpr std::array<CommandHandler, 25> kHandlers{{
    {"/init", HandlerArg::kNone, nullptr, not_available_later<"/init">},
    {"/reindex", HandlerArg::kNone, nullptr, not_available_later<"/reindex">},
    {"/quit", HandlerArg::kNone, not_available<"/quit">, nullptr},
    {"/exit", HandlerArg::kNone, not_available<"/exit">, nullptr},
    {"/help", HandlerArg::kFirstWord, not_available<"/help">, nullptr},
    {"/mcp", HandlerArg::kParams, nullptr,
     [](HandlerInput in) { return ch::mcp_cmd(in.words.value_or(Words{})); }},
    {"/login", HandlerArg::kLines, nullptr,
     [](HandlerInput in) { return ch::login_cmd(in.words.value_or(Words{})); }},
    {"/logout", HandlerArg::kNone, [](const HandlerInput&) { ch::logout_cmd(); }, nullptr},
    {"/usage", HandlerArg::kNone, nullptr, [](HandlerInput) { return ch::usage_cmd(); }},
    {"/feedback", HandlerArg::kNone, nullptr, not_available_later<"/feedback">},
    {"/payment-details", HandlerArg::kNone, nullptr,
     [](HandlerInput) { return ch::payment_cmd(); }},
    {"/add-funds", HandlerArg::kFirstWord, nullptr,
     [](HandlerInput in) { return ch::topup_cmd(in.first_word); }},
    {"/chat", HandlerArg::kParams, nullptr,
     [](HandlerInput in) { return ch::chat_cmd(in.words.value_or(Words{})); }},
    {"/clear", HandlerArg::kNone, not_available<"/clear">, nullptr},
    {"/goal", HandlerArg::kParams, nullptr, not_available_later<"/goal">},
    {"/epic", HandlerArg::kParams, nullptr, not_available_later<"/epic">},
    {"/load-goals", HandlerArg::kParams, nullptr, not_available_later<"/load-goals">},
    {"/auto-charge", HandlerArg::kParams,
     [](const HandlerInput& in) { ch::autocharge_cmd(in.words.value_or(Words{})); }, nullptr},
    {"/dev-rate", HandlerArg::kParams, not_available<"/dev-rate">, nullptr},
    {"/auto-commit", HandlerArg::kParams, not_available<"/auto-commit">, nullptr},
    {"/linting", HandlerArg::kParams, not_available<"/linting">, nullptr},
    {"/logging", HandlerArg::kParams, not_available<"/logging">, nullptr},
    {"/testing", HandlerArg::kParams, not_available<"/testing">, nullptr},
    {"/building", HandlerArg::kParams, not_available<"/building">, nullptr},
    {"/upgrade", HandlerArg::kNone, nullptr, [](HandlerInput) { return ch::upgrade_cmd(); }},
}};

// Exact, case-sensitive comparison: "/Help" does not match "/help".
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view command) {
  return std::find(table.begin(), table.end(), command) != table.end();
}

}  // namespace

// An empty span is returned both for a command without a row and for a row without words, so
// callers cannot tell the two apart. The result borrows the storage behind the map and must not
// outlive it.
std::span<const std::string_view> subcommand_words(std::span<const SubcommandRow> map,
                                                   std::string_view command) {
  for (const SubcommandRow& row : map) {
    if (row.command == command) return row.words;
  }
  return {};
}

// This test and the two below use tables separate from kHandlers, so adding a handler row does not
// by itself make a command valid, login-bound or single-line.
bool is_valid_command(std::string_view command) {
  return contains(VALID_COMMANDS, command);
}

bool is_login_required(std::string_view command) {
  return contains(LOGIN_REQUIRED_COMMANDS, command);
}

bool is_single_line_command(std::string_view command) {
  return contains(SINGLE_LINE_COMMANDS, command);
}

// The pointer refers to the constant table and stays valid for the whole run; it is null for an
// unknown command. If two rows shared a name, the first would win.
const CommandHandler* find_command_handler(std::string_view command) {
  for (const CommandHandler& row : kHandlers) {
    if (row.command == command) return &row;
  }
  return nullptr;
}

// Picks the one piece of the input that a row asked for. With params {"25", "usd"}, kFirstWord
// passes "25" and drops the rest, while kParams passes both words. Absent or empty params leave
// first_word at its default, and an absent list stays absent in words, so the handler's side
// decides what that means.
HandlerInput handler_input(HandlerArg arg, const std::optional<std::vector<std::string>>& lines,
                           const std::optional<std::vector<std::string>>& params) {
  HandlerInput input;
  switch (arg) {
    case HandlerArg::kNone:
      break;
    case HandlerArg::kFirstWord:
      if (params && !params->empty()) input.first_word = params->front();
      break;
    case HandlerArg::kParams:
      input.words = params;
      break;
    case HandlerArg::kLines:
      input.words = lines;
      break;
  }
  return input;
}

}  // namespace vilmep
