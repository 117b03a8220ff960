// What the interactive goal runners share: the workflow's logger, the terminal application, the
// framed Markdown form of a goal or plan, the two ways of asking the user for text, and the guard
// over the program's settings while a step runs the project's code.
//
//   cout(framed(plan_text), "markdown");                       // "---\n\n<text>\n\n---"
//   std::string feedback = co_await ask_for_text(InputMode::WAITING_FOR_TEXT, "Enter ...");
//
// Loop thread only.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"

#include "vilmep/enums.hpp"
#include "vilmep/steps/step_support.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace logging {
class Logger;
}  // namespace logging

namespace vilmep::goal_pipeline {

// The named logger of the goal workflow.
logging::Logger& runner_log();

// The running terminal application; throws std::runtime_error when there is none.
TerminalAppInterface& app();

// `text` stripped of its outer white space between two horizontal rules.
std::string framed(std::string_view text);

// Sets the input mode, enables the input box with `placeholder` and answers the submitted text
// unchanged.
aio::Awaitable<std::string> ask_for_text(InputMode mode, std::string placeholder);

// Prints `prompt`, asks for feedback (input mode WAITING_FOR_TEXT) and echoes it under a bold
// "Feedback:" heading in blue; answers it as submitted.
aio::Awaitable<std::string> get_feedback(std::string prompt);

// One line of a review menu and its style.
struct MenuLine {
  std::string_view text;
  std::string_view style;
};

// Prints the lines of a review menu, one entry each.
void print_menu(std::span<const MenuLine> lines);

// Runs `step`, a step that runs the project's code, under a config::SettingsSnapshot: however it
// ends (an error and cancellation included), a change it made to the program's own settings
// files is said, undone and not followed. Answers or throws what the step does.
aio::Awaitable<bool> keeping_settings(aio::Awaitable<bool> step);
aio::Awaitable<CheckResult> keeping_settings(aio::Awaitable<CheckResult> step);
aio::Awaitable<void> keeping_settings(aio::Awaitable<void> step);

// Asks the user to edit the current goal text (the goal record's clarified_goal when present,
// else its goal) in the input box, prefilled with it; `noun` is "goal" or "epic". The answer,
// as submitted, becomes the goal record's clarified_goal and the workflow's last goal (also
// saved), the clarification list is emptied and the edited text is shown under "Updated <noun>".
// Answers the edited text. A failed prefill is logged and the box starts empty.
aio::Awaitable<std::string> edit_goal_text(std::string noun);

}  // namespace vilmep::goal_pipeline
