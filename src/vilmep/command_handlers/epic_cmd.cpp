/*
 * Runs the goal workflow in epic mode, looks at what it left in the workflow state and, if that
 * names a goals file, runs the sequencer over the file as a task. The steps talk to each other
 * through WorkflowState: goal_cmd is awaited first, proposed_goals_file then inspects
 * `goal_status` and `epic`, and user_accepts_goals asks for a go-ahead unless the issue is full
 * auto. An EpicClosing object built before the first await does the cleanup, so the early returns
 * after it need none of their own.
 */
#include "vilmep/command_handlers/epic_cmd.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/aio/cancel.hpp"
#include "base/json/json.hpp"
#include "base/log/logging.hpp"

#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/command_handlers/goal_cmd.hpp"
#include "vilmep/command_handlers/goal_iteration.hpp"
#include "vilmep/command_handlers/services.hpp"
#include "vilmep/goals/goals_file_reader.hpp"
#include "vilmep/session/background_tasks.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

namespace {

logging::Logger& epic_cmd_log() {
  return logging::get_logger("vilmep.command_handlers.epic_cmd");
}

// The goals file of the epic the workflow just proposed, when it left one.
std::optional<std::string> proposed_goals_file(const WorkflowState& workflow) {
  // A status that was reset and not set again is unequal to SUCCESS, so such a run stops here.
  if (workflow.goal_status != GoalStatus::SUCCESS) return std::nullopt;
  if (!workflow.epic || !workflow.epic->is_object()) return std::nullopt;
  const json::Json& epic = *workflow.epic;
  if (!epic.contains("goals")) return std::nullopt;
  const auto file = epic.find("file");
  if (file == epic.end() || !file->is_string()) return std::nullopt;
  return file->get<std::string>();
}

aio::Awaitable<bool> user_accepts_goals(SessionStore& session) {
  WorkflowState& workflow = session.workflow;
  workflow.epic_input_restoration_owned = true;
  cout("\nWould you like to start working on the newly created goals?", "default");
  cout("  (Y) Start working on these goals", "green");
  cout("  (N) Return to command input", "red");
  const std::vector<std::string> keys = {"y", "n"};
  const std::string answer = co_await session.tui->get_choice(keys);
  if (answer != "y") co_return false;
  // Reached only after "y"; after "n" the input comes back through EpicClosing.
  session.tui->disable_input("Working on goals");
  co_return true;
}

// The closing step: clears the iteration field while it holds this run's task and hands the
// input back once.
class EpicClosing {
 public:
  EpicClosing(WorkflowState& workflow, const aio::Task<>& own) : workflow_(workflow), own_(own) {}
  EpicClosing(const EpicClosing&) = delete;
  EpicClosing& operator=(const EpicClosing&) = delete;
  ~EpicClosing() {
    release_iteration_task(workflow_, own_);
    if (!workflow_.epic_input_restoration_owned) return;
    // Cleared before the call, so the ownership has ended even if receive_command throws.
    workflow_.epic_input_restoration_owned = false;
    // Destructors are noexcept by default: an exception leaving this one would terminate the
    // process, so it is logged instead.
    try {
      receive_command();
    } catch (const std::exception& e) {
      epic_cmd_log().error("Unable to hand the input back: {}", e.what());
    }
  }

 private:
  WorkflowState& workflow_;
  // A reference, because the task is assigned only after this object is built and the destructor
  // must see the final handle.
  const aio::Task<>& own_;
};

}  // namespace

aio::Awaitable<void> epic_cmd(CommandContext context, std::vector<std::string> params) {
  if (!params.empty()) {
    cout("\nError: /epic does not accept parameters. " + command_usage("/epic"), "red");
    receive_command();
    co_return;
  }
  WorkflowState& workflow = context.session.workflow;
  workflow.epic_input_restoration_owned = true;
  // Must be declared before `closing`: locals die in reverse order, and the destructor of
  // `closing` still reads it.
  aio::Task<> own;
  EpicClosing closing(workflow, own);
  try {
    workflow.goal_status.reset();
    workflow.epic.reset();
    aio::Awaitable<void> ask_for_epic =
        goal_cmd(context, std::vector<std::string>(), WorkflowMode::EPIC);
    co_await std::move(ask_for_epic);
    // goal_cmd handles cancellation and errors itself, so control also arrives here after a goal
    // that failed or was abandoned.
    const std::optional<std::string> file = proposed_goals_file(workflow);
    if (!file) co_return;
    if (!workflow.issue->full_auto) {
      const bool accepted = co_await user_accepts_goals(context.session);
      if (!accepted) co_return;
    }
    auto goal_set = std::make_shared<json::Json>(goals_file_reader(*file));
    own =
        background_task(run_goals(context.services.goal_sequencer, goal_set, *file), "epic goals");
    workflow.current_goals_iteration_task = own;
    co_await own;
  } catch (const aio::Cancelled&) {
    epic_cmd_log().debug("Epic goal iteration was cancelled by the user.");
  } catch (const std::exception&) {
    cout("\nAn error occurred during epic goal iteration.", "red");
    epic_cmd_log().exception("Unexpected error during epic goal iteration");
  }
}

}  // namespace vilmep::command_handlers
