/*
 * Collects a goal text, checks it and runs the goal pipeline on it as a task that can be cancelled
 * through the workflow state. goal_cmd settles the parameters first, cancels a goal still in
 * progress and takes a new run number before its first await. It then shows the prompt, waits for
 * the text, has it checked on a worker thread and awaits the pipeline. The run number and
 * `epic_input_restoration_owned` together decide at the end whether this run may hand the input
 * back.
 */
#include "vilmep/command_handlers/goal_cmd.hpp"

#include <cstdint>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/command_handlers/command_services.hpp"
#include "vilmep/command_handlers/services.hpp"
#include "vilmep/command_handlers/task_closing.hpp"
#include "vilmep/env.hpp"
#include "vilmep/goals/goal_text_check.hpp"
#include "vilmep/goals/prior_context_loader.hpp"
#include "vilmep/session/background_tasks.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

namespace {

logging::Logger& goal_cmd_log() {
  return logging::get_logger("vilmep.command_handlers.goal_cmd");
}

// The number of the latest /goal run, so that an older run can tell it has been superseded.
std::uint64_t& latest_run() {
  static std::uint64_t latest = 0;
  return latest;
}

void prepare_goal_input(SessionStore& session, const std::string& label, bool epic) {
  cout("\nPlease enter your " + label + ".", "green");
  cout("\nUp-Arrow for the last goal/epic", "white");
  cout("\nCtrl+S/Ctrl+Enter to submit; Ctrl+R to reset. macOS users may use Cmd.", "white");
  if (!epic) {
    cout("\nNote: Ideally, goals shouldn't take a developer more than 5 days to complete.",
         "white");
  }
  session.workflow.input_mode = InputMode::WAITING_FOR_GOAL;
  InputBox* box = session.tui != nullptr ? session.tui->input : nullptr;
  // Without an input box the prompt lines and the input mode above still take effect; just the
  // widget set-up is skipped.
  if (box == nullptr) return;
  box->set_placeholder("Enter your " + label + " here (Ctrl+S/Ctrl+Enter to submit)");
  box->set_text("");
  box->focus();
}

// The first line of the "## Goal" section of the saved goal context, shortened; none when there
// is no readable context file or it names no goal. Blocking: a worker thread.
std::optional<std::string> saved_context_goal(const std::filesystem::path& root) {
  const std::optional<std::string> context = load_prev_goal_context(root);
  if (!context) return std::nullopt;
  bool in_goal = false;
  for (const std::string& line : text::splitlines(*context)) {
    // Only level-two headings count: "### Notes" does not start with "## " and is treated as
    // ordinary text. The next "## " heading after the goal section ends the search, so a section
    // with nothing but blank lines yields no goal.
    if (line.starts_with("## ")) {
      if (in_goal) break;
      in_goal = line == "## Goal";
      continue;
    }
    const std::string stripped = text::strip(line);
    if (!in_goal || stripped.empty()) continue;
    std::string shown = text::strip_control_sequences(stripped);
    // The limit is 100 code points including the ellipsis: a text of 101 is cut to 99 plus the
    // ellipsis, while one of exactly 100 stays whole.
    if (text::cp_length(shown) > 100) shown = text::cp_slice(shown, 0, 99) + "\u2026";
    return shown;
  }
  return std::nullopt;
}

// Says which goal a continued goal takes its context from, before the new goal is asked for.
aio::Awaitable<void> announce_continued_goal(std::filesystem::path root) {
  // The lambda holds its own copy of the path, since it runs on a worker thread.
  auto read = [root] { return saved_context_goal(root); };
  const std::optional<std::string> previous = co_await aio::to_thread(read);
  if (previous) {
    cout("\nContinuing from the previous goal: " + *previous, "green");
  } else {
    cout("\nNo saved goal context was found to continue from; the goal starts without one.",
         "yellow");
  }
}

std::string capitalised(std::string label) {
  // Shifts by the distance between the two ASCII cases, so 'e' (101) becomes 101 - 97 + 65 = 69,
  // 'E'. The first character must be a lower-case ASCII letter; another one would turn into an
  // unrelated character.
  if (!label.empty()) label[0] = static_cast<char>(label[0] - 'a' + 'A');
  return label;
}

}  // namespace

std::optional<bool> get_continue_flag(const std::vector<std::string>& params,
                                      const std::string& label) {
  if (params.empty()) return false;
  if (params.size() == 1) {
    if (text::to_lower(params.front()) == "continue") return true;
    cout("\nError: Unsupported subcommand. Usage: /" + label + " [continue]", "red");
    return std::nullopt;
  }
  cout("\nError: Invalid command format. Usage: /" + label + " [continue]", "red");
  return std::nullopt;
}

aio::Awaitable<void> goal_cmd(CommandContext context, std::vector<std::string> params,
                              WorkflowMode mode) {
  const bool epic = mode == WorkflowMode::EPIC;
  const std::string label(enum_value(mode));
  const std::optional<bool> continue_previous = get_continue_flag(params, label);
  // An empty optional means the usage line is already printed; returning here leaves a running
  // goal untouched.
  if (!continue_previous) co_return;

  SessionStore& session = context.session;
  WorkflowState& workflow = session.workflow;
  if (workflow.current_goal_task.valid() && !workflow.current_goal_task.done()) {
    goal_cmd_log().warning("Cancelling the previous goal task before starting another.");
    workflow.current_goal_task.cancel();
  }
  workflow.current_goal_task = aio::Task<>();
  // Taken before the first await, so an older run that finishes during a later wait already sees
  // that it is superseded. If run 1 is active and this becomes run 2, the test 1 == 2 in the
  // closing of run 1 fails.
  const std::uint64_t run = ++latest_run();
  if (*continue_previous) co_await announce_continued_goal(session.project.project_root);
  prepare_goal_input(session, label, epic);

  aio::Task<> own;
  // The condition is a callable because both values can change while the run waits; they have to
  // be read at the end, not now. `own` is declared first so that it outlives this object.
  TaskClosing closing(workflow.current_goal_task, own, [run, &workflow] {
    return run == latest_run() && !workflow.epic_input_restoration_owned;
  });
  try {
    const std::string answer = co_await session.tui->wait_for_input();
    std::string goal = text::strip(answer);
    if (goal.empty()) {
      cout(fmt::format("\n{} input cancelled or empty.", capitalised(label)), "yellow");
      co_return;
    }
    const auto check = [goal] { return goal_text_refusal(goal); };
    const std::optional<std::string> refusal = co_await aio::to_thread(check);
    if (refusal) {
      cout("\n" + *refusal, "red");
      co_return;
    }
    // Stored before the pipeline starts, so the text is kept even if the run fails or is
    // cancelled. It must precede the move of `goal` below.
    workflow.last_goal = goal;
    goal_pipeline::GoalRequest request{
        .user_input = std::move(goal), .mode = mode, .continue_previous = *continue_previous};
    aio::Awaitable<void> pipeline =
        command_services(context.services).goal_pipeline(std::move(request));
    own = background_task(std::move(pipeline), "goal");
    workflow.current_goal_task = own;
    co_await own;
  } catch (const aio::Cancelled&) {
    goal_cmd_log().debug("Goal command was cancelled by the user.");
  } catch (const std::exception&) {
    cout("\nAn error occurred during " + label + " processing.", "red");
    goal_cmd_log().exception("Error in goal command execution");
  }
}

}  // namespace vilmep::command_handlers
