/*
 * Gives the goal steps their shared ways of asking the user for text and of guarding the settings
 * files. The text prompts set the input mode, enable the box through app() and suspend until
 * something is submitted. The keeping_settings overloads that answer a value pass through the void
 * one, so the snapshot and its restoration exist in a single place. An edited goal is written to
 * both the goal record and the workflow state.
 */
#include "vilmep/goal_pipeline/runner_support.hpp"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/config/settings_guard.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/project_notes.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::goal_pipeline {
namespace {

// Turns a step with an answer into one without, writing the answer through the pointer. The target
// must outlive this coroutine, and it keeps its earlier value when the step throws.
template <class Answer>
aio::Awaitable<void> store_step_answer(aio::Awaitable<Answer> step, Answer* answer) {
  *answer = co_await std::move(step);
}

}  // namespace

logging::Logger& runner_log() {
  return logging::get_logger("vilmep.goal_pipeline");
}

TerminalAppInterface& app() {
  TerminalAppInterface* tui = get_state().tui;
  if (tui == nullptr) throw std::runtime_error("the terminal application is not running");
  return *tui;
}

// The blank line before the closing rule matters: in Markdown, "---" directly under text turns
// that text into a heading. For example, " a\n" becomes "---\n\na\n\n---".
std::string framed(std::string_view text) {
  return "---\n\n" + text::strip(text) + "\n\n---";
}

aio::Awaitable<void> keeping_settings(aio::Awaitable<void> step) {
  // Taken before the step is awaited, so it holds the settings as they were before the project's
  // code ran.
  const config::SettingsSnapshot settings = config::SettingsSnapshot::take();
  std::exception_ptr failure;
  try {
    co_await std::move(step);
  } catch (...) {
    // The exception is held rather than passed on at once, so that the restoration below runs on
    // both paths before it is rethrown.
    failure = std::current_exception();
  }
  settings.restore_if_changed();
  if (failure) std::rethrow_exception(failure);
}

// `result` lives in this coroutine's frame, which stays suspended while the step writes to it. It
// is returned only if the guard did not throw, so the initial false is not mistaken for an answer.
aio::Awaitable<bool> keeping_settings(aio::Awaitable<bool> step) {
  bool result = false;
  aio::Awaitable<void> stored = store_step_answer(std::move(step), &result);
  co_await keeping_settings(std::move(stored));
  co_return result;
}

aio::Awaitable<CheckResult> keeping_settings(aio::Awaitable<CheckResult> step) {
  CheckResult result;
  aio::Awaitable<void> stored = store_step_answer(std::move(step), &result);
  co_await keeping_settings(std::move(stored));
  co_return result;
}

// The mode remains set after the answer arrives; the caller has to choose the next one.
aio::Awaitable<std::string> ask_for_text(InputMode mode, std::string placeholder) {
  get_workflow_state().input_mode = mode;
  app().enable_input(placeholder);
  std::string answer = co_await app().wait_for_input();
  co_return answer;
}

aio::Awaitable<std::string> get_feedback(std::string prompt) {
  cout(prompt);
  std::string feedback = co_await ask_for_text(InputMode::WAITING_FOR_TEXT,
                                               "Enter your feedback (Ctrl+S/Ctrl+Enter to submit)");
  cout("\nFeedback:", "bold");
  cout(feedback, "blue");
  co_return feedback;
}

void print_menu(std::span<const MenuLine> lines) {
  for (const MenuLine& line : lines)
    cout(line.text, line.style);
}

namespace {

void prefill_input(const std::string& text) {
  try {
    InputBox* box = app().input;
    if (box == nullptr) throw std::runtime_error("the input box does not exist yet");
    box->set_text(text);
  } catch (...) {
    // The catch-all would otherwise swallow a cancellation along with ordinary prefill errors.
    aio::rethrow_if_cancelled();
    runner_log().exception("Could not prefill input field");
  }
}

}  // namespace

aio::Awaitable<std::string> edit_goal_text(std::string noun) {
  cout("\nPlease edit the " + noun + " (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
  app().enable_input();
  // Held across the wait, so the edit goes to the same record whose text was offered.
  std::shared_ptr<Issue> issue = get_workflow_state().issue;
  prefill_input(issue->clarified_goal ? *issue->clarified_goal : issue->goal);

  std::string edited = co_await app().wait_for_input();
  // The goal field keeps the original wording; a later edit is prefilled from clarified_goal, even
  // if that is an empty string.
  issue->clarified_goal = edited;
  issue->clarification = std::vector<Clarification>{};
  get_workflow_state().last_goal = edited;
  cout("\nUpdated " + noun + ":\n", "green");
  cout(framed(edited), "markdown");
  save_last_goal(edited);
  co_return edited;
}

}  // namespace vilmep::goal_pipeline
