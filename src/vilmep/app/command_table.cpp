// The handler table: one row per command, in the order the dispatcher tests them.
#include "vilmep/app/command_table.hpp"

#include <algorithm>
#include <cstddef>

#include "vilmep/command_handlers/autocharge_cmd.hpp"
#include "vilmep/command_handlers/autocommit_cmd.hpp"
#include "vilmep/command_handlers/build_settings_cmd.hpp"
#include "vilmep/command_handlers/chat_cmd.hpp"
#include "vilmep/command_handlers/clear_cmd.hpp"
#include "vilmep/command_handlers/epic_cmd.hpp"
#include "vilmep/command_handlers/feedback_cmd.hpp"
#include "vilmep/command_handlers/goal_cmd.hpp"
#include "vilmep/command_handlers/goals_file_cmd.hpp"
#include "vilmep/command_handlers/help_cmd.hpp"
#include "vilmep/command_handlers/init_cmd.hpp"
#include "vilmep/command_handlers/lint_settings_cmd.hpp"
#include "vilmep/command_handlers/log_settings_cmd.hpp"
#include "vilmep/command_handlers/login_cmd.hpp"
#include "vilmep/command_handlers/logout_cmd.hpp"
#include "vilmep/command_handlers/mcp_cmd.hpp"
#include "vilmep/command_handlers/payment_cmd.hpp"
#include "vilmep/command_handlers/quit_cmd.hpp"
#include "vilmep/command_handlers/rate_cmd.hpp"
#include "vilmep/command_handlers/reindex_cmd.hpp"
#include "vilmep/command_handlers/test_settings_cmd.hpp"
#include "vilmep/command_handlers/topup_cmd.hpp"
#include "vilmep/command_handlers/upgrade_cmd.hpp"
#include "vilmep/command_handlers/usage_cmd.hpp"
#include "vilmep/session/utils.hpp"

namespace vilmep {
namespace {

namespace ch = command_handlers;
using Words = std::vector<std::string>;

constexpr std::array<CommandHandler, 25> kHandlers{{
    {"/init", HandlerArg::kNone, nullptr, [](HandlerInput) { return ch::init_cmd(); }},
    {"/reindex", HandlerArg::kNone, nullptr, [](HandlerInput) { return ch::reindex_cmd(); }},
    {"/quit", HandlerArg::kNone, [](const HandlerInput&) { ch::quit_cmd(); }, nullptr},
    {"/exit", HandlerArg::kNone, [](const HandlerInput&) { ch::quit_cmd(); }, nullptr},
    {"/help", HandlerArg::kFirstWord, [](const HandlerInput& in) { ch::help_cmd(in.first_word); },
     nullptr},
    {"/mcp", HandlerArg::kParams, nullptr,
     [](HandlerInput in) { return ch::mcp_cmd(in.words.value_or(Words{})); }},
    {"/login", HandlerArg::kLines, nullptr,
     [](HandlerInput in) { return ch::login_cmd(in.words.value_or(Words{})); }},
    {"/logout", HandlerArg::kNone, [](const HandlerInput&) { ch::logout_cmd(); }, nullptr},
    {"/usage", HandlerArg::kNone, nullptr, [](HandlerInput) { return ch::usage_cmd(); }},
    {"/feedback", HandlerArg::kNone, nullptr, [](HandlerInput) { return ch::feedback_cmd(); }},
    {"/payment-details", HandlerArg::kNone, nullptr,
     [](HandlerInput) { return ch::payment_cmd(); }},
    {"/add-funds", HandlerArg::kFirstWord, nullptr,
     [](HandlerInput in) { return ch::topup_cmd(in.first_word); }},
    {"/chat", HandlerArg::kParams, nullptr,
     [](HandlerInput in) { return ch::chat_cmd(in.words.value_or(Words{})); }},
    {"/clear", HandlerArg::kNone, [](const HandlerInput&) { ch::clear_cmd(); }, nullptr},
    {"/goal", HandlerArg::kParams, nullptr,
     [](HandlerInput in) { return ch::goal_cmd(in.words.value_or(Words{})); }},
    {"/epic", HandlerArg::kParams, nullptr,
     [](HandlerInput in) { return ch::epic_cmd(in.words.value_or(Words{})); }},
    {"/load-goals", HandlerArg::kParams, nullptr,
     [](HandlerInput in) { return ch::goals_file_cmd(in.words.value_or(Words{})); }},
    {"/auto-charge", HandlerArg::kParams,
     [](const HandlerInput& in) { ch::autocharge_cmd(in.words.value_or(Words{})); }, nullptr},
    {"/dev-rate", HandlerArg::kParams,
     [](const HandlerInput& in) { ch::rate_cmd(in.words.value_or(Words{})); }, nullptr},
    {"/auto-commit", HandlerArg::kParams,
     [](const HandlerInput& in) { ch::autocommit_cmd(in.words.value_or(Words{})); }, nullptr},
    {"/linting", HandlerArg::kParams,
     [](const HandlerInput& in) { ch::lint_settings_cmd(in.words.value_or(Words{})); }, nullptr},
    {"/logging", HandlerArg::kParams,
     [](const HandlerInput& in) { ch::log_settings_cmd(in.words.value_or(Words{})); }, nullptr},
    {"/testing", HandlerArg::kParams,
     [](const HandlerInput& in) { ch::test_settings_cmd(in.words.value_or(Words{})); }, nullptr},
    {"/building", HandlerArg::kParams,
     [](const HandlerInput& in) { ch::build_settings_cmd(in.words.value_or(Words{})); }, nullptr},
    {"/upgrade", HandlerArg::kNone, nullptr, [](HandlerInput) { return ch::upgrade_cmd(); }},
}};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view command) {
  return std::find(table.begin(), table.end(), command) != table.end();
}

}  // namespace

std::span<const std::string_view> subcommand_words(std::span<const SubcommandRow> map,
                                                   std::string_view command) {
  for (const SubcommandRow& row : map) {
    if (row.command == command) return row.words;
  }
  return {};
}

bool is_valid_command(std::string_view command) {
  return contains(VALID_COMMANDS, command);
}

bool is_login_required(std::string_view command) {
  return contains(LOGIN_REQUIRED_COMMANDS, command);
}

bool is_single_line_command(std::string_view command) {
  return contains(SINGLE_LINE_COMMANDS, command);
}

const CommandHandler* find_command_handler(std::string_view command) {
  for (const CommandHandler& row : kHandlers) {
    if (row.command == command) return &row;
  }
  return nullptr;
}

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
