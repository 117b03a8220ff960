/*
 * Carries a goal proposed by the chat's model through user review and the goal workflow, then
 * returns to the chat. start_goal cleans the proposal, records it in the chat and leaves
 * handle_start_goal running as a background task, because its own throw ends the chat turn. That
 * task keeps a fixed order: input box, submission, pipeline, outcome message, chat again. Both
 * share the chat logs; in the workflow state, goal_status tells success from failure and
 * current_goal_task marks which hand-off owns the running goal.
 */
#include "vilmep/goals/start_goal.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/aio/future.hpp"
#include "base/aio/task.hpp"
#include "base/aio/time.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/regex.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/ai/tools/tool_arguments.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/goals/issue_builder.hpp"
#include "vilmep/session/background_tasks.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

constexpr std::string_view kGoalFailureMessage = "The goal workflow did not complete successfully.";

logging::Logger& start_goal_log() {
  return logging::get_logger("vilmep.ai.tools.start_goal");
}

// Turns an empty std::function into an error that names the service, such as "chat mode is not
// available", instead of std::bad_function_call. The returned reference points to the caller's own
// function object, which must outlive its use.
template <class F>
const F& require(const F& service, std::string_view name) {
  if (!service) throw std::runtime_error(std::string(name) + " is not available");
  return service;
}

// The proposal without any `#yolo`: yolo mode is the user's decision, never the model's. Removal
// repeats until none is left, so that "#yo#yololo" cannot leave one behind.
std::string without_yolo(std::string goal) {
  static const text::Regex yolo(*find_goal_directive_regex("yolo"), text::Regex::kCaseless);
  while (yolo.search(goal))
    goal = yolo.replace_all(goal, "");
  return goal;
}

void append_chat_message(const json::Json& message) {
  ChatState& chat = get_chat_state();
  chat.chat_log.push_back(message);
  chat.visible_chat_log.push_back(message);
}

json::Json assistant_message(std::string content) {
  return json::Json{{"role", "assistant"}, {"content", std::move(content)}};
}

// Clears `current_goal_task` unless it holds the goal of a newer hand-off.
void clear_goal_task(WorkflowState& workflow, const aio::Task<>& own_goal) {
  // The chat resumed by one hand-off can start another before the first has finished, so the
  // handle may already belong to a later goal; comparing it with own_goal leaves that one alone.
  // An empty own_goal, from a hand-off that ran no goal, cannot match a valid handle.
  if (!workflow.current_goal_task.valid() || workflow.current_goal_task == own_goal) {
    workflow.current_goal_task = {};
  }
}

// Appends the completion message when the goal succeeded; false (nothing appended) otherwise.
bool append_goal_completion_to_chat(WorkflowState& workflow, const std::string& submitted_goal,
                                    const aio::Task<>& own_goal) {
  if (workflow.goal_status != GoalStatus::SUCCESS) return false;
  append_chat_message(build_goal_completion_message(*workflow.issue, submitted_goal));
  clear_goal_task(workflow, own_goal);
  return true;
}

TerminalAppInterface& terminal_app() {
  TerminalAppInterface* app = get_state().tui;
  if (app == nullptr || app->input == nullptr) {
    throw std::runtime_error("no terminal application to edit the goal in");
  }
  return *app;
}

aio::Awaitable<void> handle_start_goal(std::string goal, GoalLaunchServices services) {
  bool chat_resumed = false;
  aio::Task<> own_goal;
  try {
    cout("\nExiting chat and launching a goal.", "yellow");
    cout(
        "\nPlease review the proposed goal below; you may modify it before submitting. "
        "(Ctrl+S/Ctrl+Enter to submit)",
        "default");
    TerminalAppInterface& app = terminal_app();
    get_workflow_state().input_mode = InputMode::WAITING_FOR_GOAL;
    app.enable_input("Enter your goal here (Ctrl+S/Ctrl+Enter to submit)");
    co_await aio::yield_now();
    app.input->set_text(goal + "\n\n#no-clarify");
    // Listening starts before the pause: a submit key pressed as soon as the proposal shows
    // must not be lost.
    aio::Future<std::string> submission = app.listen_for_input();
    co_await aio::yield_now();
    const std::string submitted = co_await submission;
    const std::string goal_text = text::strip(submitted);
    if (goal_text.empty()) {
      cout("\nGoal input cancelled or empty.", "yellow");
      // Set before the chat is awaited: from here on the chat has the input, and the
      // receive_command at the end must not run once it returns.
      chat_resumed = true;
      co_await require(services.chat_session, "chat mode")(true);
    } else {
      WorkflowState& workflow = get_workflow_state();
      workflow.last_goal = goal_text;
      // Drops the status of the goal before. An unset status counts as failure, so a pipeline that
      // records nothing yields the failure message, where a leftover SUCCESS would report this
      // goal as completed.
      workflow.goal_status = std::nullopt;
      // require runs first, so a missing workflow throws before a task exists and own_goal stays
      // empty. The handle is kept locally as well, for the comparison in clear_goal_task.
      own_goal = background_task(require(services.goal_pipeline, "the goal workflow")(goal_text));
      workflow.current_goal_task = own_goal;
      co_await own_goal;
      chat_resumed = append_goal_completion_to_chat(get_workflow_state(), goal_text, own_goal);
      if (!chat_resumed) {
        append_chat_message(assistant_message(std::string(kGoalFailureMessage)));
        chat_resumed = true;
      }
      co_await require(services.chat_session, "chat mode")(true);
    }
  } catch (const aio::Cancelled&) {
    start_goal_log().debug("Goal launch was cancelled by the user.");
  } catch (const std::exception&) {
    cout("\nAn error occurred during goal processing.", "red");
    start_goal_log().exception("Error in goal launch execution");
  }
  clear_goal_task(get_workflow_state(), own_goal);
  if (!chat_resumed) receive_command();
}

}  // namespace

aio::Awaitable<std::string> start_goal(std::string goal, GoalLaunchServices services) {
  // Control characters go first: "#yo\u0007lo" must not become a "#yolo" once they are gone.
  goal = without_yolo(text::clean_input(goal));
  // Only the test uses trimmed text; the proposal itself keeps its spacing.
  if (text::strip(goal).empty()) co_return std::string(kEmptyGoalProposal);
  append_chat_message(
      assistant_message("Launching the goal process with this proposed goal:\n\n" + goal));
  // The hand-off takes its goal and services by value, so it can go on after the throw below has
  // ended this coroutine.
  background_task(handle_start_goal(std::move(goal), std::move(services)));
  throw VilmepAbortChat();
}

ai::Tool start_goal_tool(std::function<GoalLaunchServices()> services) {
  return ai::Tool{"start_goal",
                  ai::AsyncToolFunction(
                      [services = std::move(services)](json::Json arguments, ai::RequestContext&) {
                        // Arguments are checked before services() is asked, so a bad call appends
                        // nothing to the chat and starts no hand-off.
                        ai::tools::check_tool_arguments(arguments, "start_goal", {"goal"});
                        return start_goal(ai::tools::text_argument(arguments, "goal"), services());
                      })};
}

json::Json build_goal_completion_message(const Issue& issue, std::string_view submitted_goal) {
  std::string changes;
  for (const FileDelta& delta : issue.deltas) {
    if (!changes.empty()) changes += '\n';
    changes += format_goal_delta(delta);
  }
  if (issue.deltas.empty()) changes = "No code changes were generated.";
  return assistant_message("Goal completed.\n\nFinal goal: " +
                           get_final_goal(issue, submitted_goal) + "\n\nChanges made:\n" + changes);
}

std::string format_goal_delta(const FileDelta& delta) {
  return "- `" + delta.filepath + "`" + (delta.deleted ? " (DELETED)" : "") + ": " +
         delta.explanation;
}

std::string get_final_goal(const Issue& issue, std::string_view submitted_goal) {
  // With an empty clarified_goal, a goal of "Add a flag" and a submission of "Add flag", the
  // result comes from "Add a flag"; the submission counts only when both fields of the record are
  // empty.
  std::string_view goal = submitted_goal;
  if (issue.clarified_goal && !issue.clarified_goal->empty()) {
    goal = *issue.clarified_goal;
  } else if (!issue.goal.empty()) {
    goal = issue.goal;
  }
  return strip_all_directives(goal);
}

}  // namespace vilmep
