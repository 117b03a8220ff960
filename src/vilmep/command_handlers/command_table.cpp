// The command records, in the order of the valid-names list, and the views derived from them.
#include "vilmep/command_handlers/command_table.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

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

namespace vilmep::command_handlers {
namespace {

namespace ch = command_handlers;
using Words = std::vector<std::string>;

// The word arrays have static storage because the records hold spans onto them, not copies. This
// one serves /auto-charge, /auto-commit and /logging; its order is the order in which completion
// offers the words.
constexpr std::array<std::string_view, 3> kOnOffStatusWords{"on", "off", "status"};
// Shared by /linting, /testing and /building, so a word added here is offered for all three, and
// each of their handlers has to understand it.
constexpr std::array<std::string_view, 5> kSettingsWords{"on", "off", "set", "clear", "status"};
constexpr std::array<std::string_view, 1> kContinueWords{"continue"};
constexpr std::array<std::string_view, 2> kMcpWords{"list", "reload"};

// A description that ends in a newline closes a group of related directives, as "#no-clarify" does
// after "#clarify"; keep the newline on the last row of a group when adding one. The size must
// match the rows: too many do not compile, too few leave empty rows at the end.
constexpr std::array<HelpDetail, 14> kGoalDirectives{{
    {"#full-auto", "Execute goal fully automatically without prompts."},
    {"#clarify", "Force goal clarification even in full-auto mode."},
    {"#no-clarify", "Skip goal clarification.\n"},
    {"#yolo", "Allow any shell command to be run without asking for permission."},
    {"#thinking(<fast|more|max>)", "Adjust the AI's computational effort for the task."},
    {"#llm-family(<openai|gemini|anthropic|xai>)", "Specify preferred LLM family.\n"},
    {"#commit", "Automatically commit changes after applying the goal."},
    {"#no-commit", "Disable automatic commits for the goal.\n"},
    {"#test", "Run tests for the goal."},
    {"#no-test", "Disable automatic tests for the goal.\n"},
    {"#build", "Build the project after achieving the goal."},
    {"#no-build", "Skip building for this goal run.\n"},
    {"#focus(<pattern>)", "Files/patterns to focus model attention."},
    {"#ignore(<pattern>)", "Exclude files/patterns from consideration.\n"},
}};

// One record per command, in the order of VALID_COMMANDS.
constexpr std::array<CommandRecord, 25> kCommandRecords{{
    {.name = "/init",
     .handler = {HandlerArg::kNone, nullptr,
                 [](ch::CommandContext context, HandlerInput) { return ch::init_cmd(context); }},
     .login_required = true,
     .summary = "to initialize the codebase."},
    {.name = "/reindex",
     .handler = {HandlerArg::kNone, nullptr,
                 [](ch::CommandContext context, HandlerInput) { return ch::reindex_cmd(context); }},
     .login_required = true,
     .summary = "to update the codebase index."},
    {.name = "/quit",
     .handler = {HandlerArg::kNone,
                 [](const ch::CommandContext& context, const HandlerInput&) {
                   // The lambdas capture nothing, which lets them convert to the plain function
                   // pointers of CommandHandler. One that returns void goes into the second slot
                   // and runs directly; one that returns an awaitable goes into the third and runs
                   // in the background. The unused slot stays nullptr, which is what the
                   // dispatcher tests.
                   ch::quit_cmd(context);
                 },
                 nullptr},
     .summary = "or Ctrl+Q to quit the app."},
    {.name = "/exit",
     .handler = {HandlerArg::kNone,
                 [](const ch::CommandContext& context, const HandlerInput&) {
                   // The same handler under a second name. This record sets no summary, so it
                   // carries no help description of its own.
                   ch::quit_cmd(context);
                 },
                 nullptr}},
    {.name = "/help",
     .handler = {HandlerArg::kFirstWord,
                 [](const ch::CommandContext& context, const HandlerInput& in) {
                   // The optional is passed on as it is, so the handler can tell plain "/help"
                   // from "/help" with a command name.
                   ch::help_cmd(context, in.first_word);
                 },
                 nullptr},
     .arguments = "[command]",
     .summary = "to display help (optionally for a specific command)."},
    {.name = "/login",
     .handler = {HandlerArg::kLines, nullptr,
                 [](ch::CommandContext context, HandlerInput in) {
                   // The one record that takes kLines: it gets every submitted line rather than
                   // the split words, and the dispatcher therefore prints no notice about lines
                   // left out. A submission without lines arrives as an empty list.
                   return ch::login_cmd(context, in.words.value_or(Words{}));
                 }},
     .summary = "to login."},
    {.name = "/usage",
     .handler = {HandlerArg::kNone, nullptr,
                 [](ch::CommandContext context, HandlerInput) { return ch::usage_cmd(context); }},
     .login_required = true,
     .summary = "to display usage stats for the session."},
    {.name = "/feedback",
     .handler = {HandlerArg::kNone, nullptr,
                 [](ch::CommandContext context, HandlerInput) {
                   return ch::feedback_cmd(context);
                 }},
     .login_required = true,
     .summary = "to send us feedback."},
    {.name = "/payment-details",
     .handler = {HandlerArg::kNone, nullptr,
                 [](ch::CommandContext context, HandlerInput) { return ch::payment_cmd(context); }},
     .login_required = true,
     .summary = "to add or update your payment details."},
    {.name = "/add-funds",
     .handler = {HandlerArg::kParams, nullptr,
                 [](ch::CommandContext context, HandlerInput in) {
                   // value_or turns an absent parameter list into an empty one, so the handler has
                   // a single "no words" case to deal with; the other kParams records do the same.
                   return ch::topup_cmd(context, in.words.value_or(Words{}));
                 }},
     .login_required = true,
     .arguments = "<amount>",
     .summary = "to add funds to your account."},
    {.name = "/logout",
     .handler = {HandlerArg::kNone,
                 [](const ch::CommandContext&, const HandlerInput&) { ch::logout_cmd(); }, nullptr},
     .summary = "to logout."},
    {.name = "/goal",
     .handler = {HandlerArg::kParams, nullptr,
                 [](ch::CommandContext context, HandlerInput in) {
                   return ch::goal_cmd(context, in.words.value_or(Words{}));
                 }},
     .login_required = true,
     .subcommands = kContinueWords,
     .arguments = "[continue]",
     // The description ends with a line that holds only "s": kept as users have always seen it.
     .summary =
         "to set a goal for Vilmep; use these directives in the goal to control behaviour:\ns",
     .help_details = kGoalDirectives},
    {.name = "/epic",
     .handler = {HandlerArg::kParams, nullptr,
                 [](ch::CommandContext context, HandlerInput in) {
                   return ch::epic_cmd(context, in.words.value_or(Words{}));
                 }},
     .login_required = true,
     .summary = "to break an epic into smaller goals."},
    {.name = "/load-goals",
     .handler = {HandlerArg::kParams, nullptr,
                 [](ch::CommandContext context, HandlerInput in) {
                   return ch::goals_file_cmd(context, in.words.value_or(Words{}));
                 }},
     .login_required = true,
     .arguments = "<file>",
     .usage_arguments = "<filename-or-path>",
     .summary = "to work on goals from a file."},
    {.name = "/auto-charge",
     .handler = {HandlerArg::kParams,
                 [](const ch::CommandContext& context, const HandlerInput& in) {
                   ch::autocharge_cmd(context, in.words.value_or(Words{}));
                 },
                 nullptr},
     .login_required = true,
     .subcommands = kOnOffStatusWords,
     .arguments = "<status|on|off> [charge_amount trigger_balance]",
     .usage_arguments = "<on|off|status> [charge_amount trigger_balance]",
     .summary = "to configure auto-charge settings."},
    {.name = "/dev-rate",
     .handler = {HandlerArg::kParams,
                 [](const ch::CommandContext& context, const HandlerInput& in) {
                   // No login flag, so this also runs when signed out; and with no subcommands
                   // set, the command gets no row in the completion map.
                   ch::rate_cmd(context, in.words.value_or(Words{}));
                 },
                 nullptr},
     .arguments = "[rate]",
     .summary = "to set or view the developer hourly rate."},
    {.name = "/auto-commit",
     .handler = {HandlerArg::kParams,
                 [](const ch::CommandContext&, const HandlerInput& in) {
                   ch::autocommit_cmd(in.words.value_or(Words{}));
                 },
                 nullptr},
     .subcommands = kOnOffStatusWords,
     .arguments = "<on|off|status>",
     .summary = "to enable/disable automatic commits."},
    {.name = "/chat",
     .handler = {HandlerArg::kParams, nullptr,
                 [](ch::CommandContext,
                    HandlerInput in) { return ch::chat_cmd(in.words.value_or(Words{})); }},
     .login_required = true,
     .subcommands = kContinueWords,
     .arguments = "[continue]",
     .summary = "to start or continue a conversation with Vilmep."},
    {.name = "/clear",
     .handler = {HandlerArg::kNone,
                 [](const ch::CommandContext& context,
                    const HandlerInput&) { ch::clear_cmd(context); },
                 nullptr},
     .summary = "to clear the output area."},
    {.name = "/linting",
     .handler = {HandlerArg::kParams,
                 [](const ch::CommandContext&,
                    const HandlerInput& in) { ch::lint_settings_cmd(in.words.value_or(Words{})); },
                 nullptr},
     .subcommands = kSettingsWords,
     .arguments = "<on|off|set|clear|status> [\"check command\"] [\"fix command\"]",
     .summary = "to manage linting status and commands for the project."},
    {.name = "/logging",
     .handler = {HandlerArg::kParams,
                 [](const ch::CommandContext& context, const HandlerInput& in) {
                   ch::log_settings_cmd(context, in.words.value_or(Words{}));
                 },
                 nullptr},
     .subcommands = kOnOffStatusWords,
     .arguments = "<on|off|status>",
     .usage_arguments = "[on|off|status]",
     .summary = "to enable/disable tool call logging."},
    {.name = "/testing",
     .handler = {HandlerArg::kParams,
                 [](const ch::CommandContext&,
                    const HandlerInput&
                        in) { ch::test_settings_cmd(in.words.value_or(Words{}), in.typed_line); },
                 nullptr},
     .subcommands = kSettingsWords,
     .arguments = "<on|off|set|clear|status> [\"test command\"]",
     .summary = "to manage testing for the project."},
    {.name = "/building",
     .handler = {HandlerArg::kParams,
                 [](const ch::CommandContext&,
                    const HandlerInput&
                        in) { ch::build_settings_cmd(in.words.value_or(Words{}), in.typed_line); },
                 nullptr},
     .subcommands = kSettingsWords,
     .arguments = "<on|off|set|clear|status> [\"build command\"]",
     .summary = "to manage building configuration for the project."},
    {.name = "/upgrade",
     .handler = {HandlerArg::kNone, nullptr,
                 [](ch::CommandContext context, HandlerInput) { return ch::upgrade_cmd(context); }},
     .summary = "to upgrade Vilmep to the latest version."},
    {.name = "/mcp",
     .handler = {HandlerArg::kParams, nullptr,
                 [](ch::CommandContext context,
                    HandlerInput in) { return ch::mcp_cmd(context, in.words.value_or(Words{})); }},
     .subcommands = kMcpWords,
     .arguments = "<list|reload>",
     .summary = "to inspect MCP servers or reload <project-root>/.vilmep/mcp.json."},
}};

// Evaluated at compile time because the result is the size of the array below. With the present
// records it is 9: /goal, /auto-charge, /auto-commit, /chat, /linting, /logging, /testing,
// /building and /mcp.
constexpr std::size_t count_subcommand_rows() {
  return static_cast<std::size_t>(
      std::count_if(kCommandRecords.begin(), kCommandRecords.end(),
                    [](const CommandRecord& record) { return !record.subcommands.empty(); }));
}

// Built by a lambda that is called on the spot during compilation, so completion words are written
// only in the records and this view cannot drift from them.
constexpr std::array<SubcommandRow, count_subcommand_rows()> kSubcommandRows = [] {
  std::array<SubcommandRow, count_subcommand_rows()> rows{};
  std::size_t next = 0;
  for (const CommandRecord& record : kCommandRecords) {
    // The condition has to stay the same as in count_subcommand_rows. A wider one would write past
    // the end, which stops the build in a constant expression; a narrower one would leave rows
    // with an empty command at the end. The words are a span, so the row points at the same static
    // array as the record.
    if (!record.subcommands.empty()) rows[next++] = {record.name, record.subcommands};
  }
  return rows;
}();

}  // namespace

// The extern declaration in the header gives this constant external linkage despite constexpr. Its
// length is written out there and here, so it must change together with the number of records:
// with more than 25 the loop would index past the names and the build would fail, with fewer the
// last names would stay empty.
constexpr std::array<std::string_view, 25> VALID_COMMANDS = [] {
  std::array<std::string_view, 25> names{};
  for (std::size_t i = 0; i < kCommandRecords.size(); ++i)
    names[i] = kCommandRecords[i].name;
  return names;
}();

// constinit makes the compiler reject any initialisation at run time, so code that runs during
// static initialisation elsewhere can already read the map. The span stays valid because the rows
// have static storage.
constinit const std::span<const SubcommandRow> SUBCOMMAND_MAP = kSubcommandRows;

std::span<const std::string_view> subcommand_words(std::span<const SubcommandRow> map,
                                                   std::string_view command) {
  // The first matching row wins, and the map is a parameter so that the same search serves both
  // modes: "/thinking" finds four words in CHAT_SUBCOMMAND_MAP and none in SUBCOMMAND_MAP.
  for (const SubcommandRow& row : map) {
    if (row.command == command) return row.words;
  }
  // Reached for unknown names and also for valid commands without words, such as "/quit"; the
  // caller cannot tell the two apart from the result.
  return {};
}

// The basis of the lookups by name below. The pointer goes straight into the constant table, so it
// stays valid for the whole run and must not be freed.
const CommandRecord* find_command(std::string_view command) {
  // The loop variable has to be a reference: the address of a copy would dangle as soon as the
  // function returned.
  for (const CommandRecord& record : kCommandRecords) {
    if (record.name == command) return &record;
  }
  return nullptr;
}

bool is_valid_command(std::string_view command) {
  return find_command(command) != nullptr;
}

bool is_login_required(std::string_view command) {
  const CommandRecord* record = find_command(command);
  // An unknown command also gives false, which reads like "no login needed". The dispatcher
  // therefore rejects unknown names before it asks this.
  return record != nullptr && record->login_required;
}

bool is_single_line_command(std::string_view command) {
  const CommandRecord* record = find_command(command);
  // No record here overrides the default of true, so at present this gives the same answer as
  // is_valid_command.
  return record != nullptr && record->single_line;
}

const CommandHandler* find_command_handler(std::string_view command) {
  const CommandRecord* record = find_command(command);
  // The null test comes first because the handler is a member of the record, and taking its
  // address through a null record would be undefined.
  return record != nullptr ? &record->handler : nullptr;
}

std::string command_usage(std::string_view command) {
  const CommandRecord* record = find_command(command);
  // Throws instead of returning an empty text, since the names passed in are expected to come from
  // the table. A caller that holds user input has to check it with is_valid_command first.
  if (record == nullptr) throw std::out_of_range("no command " + std::string(command));
  // An empty usage_arguments means "same as the help row": /dev-rate sets only arguments and gets
  // "[rate]", while /logging sets both and its usage line shows "[on|off|status]" instead of
  // "<on|off|status>".
  const std::string_view arguments =
      record->usage_arguments.empty() ? record->arguments : record->usage_arguments;
  std::string usage = "Usage: " + std::string(record->name);
  // The blank is added only together with arguments, so a command without them gives "Usage:
  // /quit" with no trailing space.
  if (!arguments.empty()) {
    usage += ' ';
    usage += arguments;
  }
  return usage;
}

HandlerInput handler_input(HandlerArg arg, const std::optional<std::vector<std::string>>& lines,
                           const std::optional<std::vector<std::string>>& params) {
  // All three members start absent, and each case fills only those its kind promises, so a handler
  // that finds one absent knows it was not given or does not apply.
  HandlerInput input;
  switch (arg) {
    case HandlerArg::kNone:
      break;
    case HandlerArg::kFirstWord:
      // Both tests are needed: params may be absent or present but empty, and front() on an empty
      // vector is undefined. For the words "goal" and "x" only "goal" is passed on.
      if (params && !params->empty()) input.first_word = params->front();
      break;
    case HandlerArg::kParams:
      // Copied as an optional, so absent and empty stay distinct at this point; the lambdas in the
      // records are what merge them.
      input.words = params;
      // Splitting into words loses the quotes and spacing of a command line, so the raw first line
      // travels beside them. Of the records above, /testing and /building hand it on to their
      // handlers. It stays absent when no lines were passed, and the words are then all there is.
      if (lines && !lines->empty()) input.typed_line = lines->front();
      break;
    case HandlerArg::kLines:
      // The list includes the first line, with the command itself in it, and params is ignored for
      // this kind.
      input.words = lines;
      break;
  }
  return input;
}

}  // namespace vilmep::command_handlers
