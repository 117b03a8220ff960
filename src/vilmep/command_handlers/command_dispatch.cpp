/*
 * Takes a command word through a fixed series of gates and then calls its handler from the command
 * table. A refusal prints its reason and returns before analytics and before the handler, so only
 * commands that get past the gates are tracked. The record's argument kind decides how lines and
 * params become the handler's input, and which of its two function pointers is set decides between
 * a direct call and a background task.
 */
#include "vilmep/command_handlers/command_dispatch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/pystr.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/account/login.hpp"
#include "vilmep/account/update_probe.hpp"
#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/command_handlers/services.hpp"
#include "vilmep/session/background_tasks.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::command_handlers {

namespace {

// The commands that store a command line the user typed, which a stray quote would corrupt.
bool saves_command_line(std::string_view command) {
  return command == "/testing" || command == "/building" || command == "/linting";
}

// A command that reads only its first line, submitted with more: the rest is said to be left
// out rather than dropped without a word.
void report_lines_left_out(std::string_view command,
                           const std::optional<std::vector<std::string>>& lines) {
  // Absent lines mean that only the parameters were passed, so there is nothing to compare and no
  // notice.
  if (!lines || lines->size() < 2) return;
  const auto blank = [](const std::string& line) { return text::strip(line).empty(); };
  // Blank lines do not count: the lines "/goal a", "" and "b" give 1 and the singular wording,
  // while a trailing empty line alone gives 0 and no notice.
  const auto left_out =
      std::count_if(lines->begin() + 1, lines->end(), [&](const auto& l) { return !blank(l); });
  if (left_out == 0) return;
  cout(fmt::format("\n{} reads only its first line; the {} left out.", command,
                   left_out == 1 ? std::string("line after it was")
                                 : fmt::format("{} lines after it were", left_out)),
       "yellow");
}

}  // namespace

bool dispatch_command(std::string_view command, DispatchArgs args) {
  if (!is_valid_command(command)) {
    cout("\nCommand not recognised. Type '/help' for a list of commands.", "red");
    return false;
  }
  SessionStore& state = get_state();
  if (is_login_required(command)) {
    // Tested before the sign-in, so a signed-out user on an end-of-life version is not sent to
    // /login in vain. Commands without the login flag, such as /upgrade and /quit, skip both
    // tests.
    if (state.is_eol) {
      cout("\n" + std::string(EOL_DEACTIVATION_MESSAGE), "red");
      return true;
    }
    if (!is_logged_in()) {
      cout("\nYou must be logged in before you can run the " + std::string(command) +
               " command. Log in using /login",
           "red");
      return true;
    }
  }
  if (!args.quotes_closed && saves_command_line(command)) {
    cout("\nError: A quote in the command is not closed; nothing was saved.", "red");
    return true;
  }
  track_command(command, state.auth.user_id);
  // Not null here: is_valid_command searched the same records at the top.
  const CommandHandler* row = find_command_handler(command);
  if (row->arg != HandlerArg::kLines) report_lines_left_out(command, args.lines);
  HandlerInput input = handler_input(row->arg, args.lines, args.params);
  const command_handlers::CommandContext context{state, get_services()};
  if (row->direct != nullptr) {
    row->direct(context, input);
  } else {
    // The input is moved into the handler because the task can outlive this call; nothing reads it
    // afterwards.
    background_task(row->background(context, std::move(input)), std::string(command));
  }
  return true;
}

}  // namespace vilmep::command_handlers
