#include "vilmep/goal_pipeline/goal_pipeline.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/log/logging.hpp"
#include "base/text/pynum.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/billing/balance.hpp"
#include "vilmep/billing/dev_rate.hpp"
#include "vilmep/billing/money.hpp"
#include "vilmep/chat/chat_session.hpp"
#include "vilmep/checkpoints/checkpoint_owners.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/goal_edits.hpp"
#include "vilmep/confinement/goal_caches.hpp"
#include "vilmep/goal_pipeline/auto_commit.hpp"
#include "vilmep/goal_pipeline/change_report.hpp"
#include "vilmep/goal_pipeline/code_writing.hpp"
#include "vilmep/goal_pipeline/context_file.hpp"
#include "vilmep/goal_pipeline/goal_runners.hpp"
#include "vilmep/goal_pipeline/gone_changes.hpp"
#include "vilmep/goal_pipeline/internal/pipeline_steps.hpp"
#include "vilmep/goal_pipeline/step_runners.hpp"
#include "vilmep/goal_pipeline/work_tree_changes.hpp"
#include "vilmep/goals/goal_sequencer.hpp"
#include "vilmep/goals/goal_text_check.hpp"
#include "vilmep/goals/start_goal.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/session/background_tasks.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/project_notes.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/write_record/goal_writes.hpp"

namespace vilmep::goal_pipeline {
namespace {

logging::Logger& goal_pipeline_log() {
  return logging::get_logger("vilmep.goal_pipeline");
}

bool signed_in() {
  const AuthState& auth = get_state().auth;
  return auth.user_id && !auth.user_id->empty() && auth.firebase_id_token &&
         !auth.firebase_id_token->empty();
}

// Clarifying questions unless a directive skips them (a skip is announced).
aio::Awaitable<void> clarify(bool epic) {
  const Issue& issue = get_issue();
  if (issue.full_auto && !issue.clarify) {
    cout("\n#full-auto directive detected. Skipping clarification step.", "yellow");
    co_return;
  }
  if (!issue.full_auto && issue.no_clarify && !issue.clarify) {
    cout("\n#no-clarify directive detected. Skipping clarification step.", "yellow");
    co_return;
  }
  co_await run_goal_questioner(epic);
}

void report_time_saved() {
  const std::optional<std::int64_t> dev_time = get_issue().dev_time;
  if (!dev_time || *dev_time <= 0) return;
  get_state().usage.total_dev_time += static_cast<double>(*dev_time);
  cout(time_saved_line(static_cast<double>(*dev_time), get_dev_rate()));
}

aio::Awaitable<void> finish_successfully() {
  track_goal_success(get_state().auth.user_id);
  co_await check_and_warn_low_balance();
  get_workflow_state().goal_status = GoalStatus::SUCCESS;
}

// What a goal that did not complete leaves, told apart for the advice: the files that hold what
// the goal left there, and those changed since the goal wrote them (restoring would lose that).
struct FilesLeft {
  std::vector<WorkTreeChange> as_left;
  std::vector<std::string> changed_since;
  std::vector<std::string> edit_ids;  // the checkpoints that keep the goal's edits of those
  std::set<std::string> apart;        // folders of new files that hold other entries too
  std::string restore_hint;
  std::string outputs_hint;
};

// Lists the files a goal that did not complete leaves changed; a failure to tell is logged. A
// cancel while they are read ends the listing and is passed on.
aio::Awaitable<void> report_files_left(std::string heading) {
  try {
    const GoalChanges changes = co_await current_goal_changes();
    const std::shared_ptr<const Issue> issue = get_workflow_state().issue;
    auto sort = [issue, root = get_project_state().project_root, changed = changes.changed,
                 outputs = changes.project_outputs] {
      FilesLeft left;
      const std::vector<std::string> rewritten = files_rewritten_since_goal(*issue, root);
      const GoalEditLog log(root, goal_checkpoint_ids(*issue));
      std::set<std::string> edit_ids;
      for (const WorkTreeChange& change : changed) {
        // A copy taken before the goal's first write lacks what someone else wrote between its
        // writes, too.
        const std::optional<FileEdits> edits = log.of(change.path);
        const bool between = edits && !edits->whole && changed_between_edits(edits->edits);
        if (between || std::binary_search(rewritten.begin(), rewritten.end(), change.path)) {
          left.changed_since.push_back(change.path);
          if (edits && !edits->whole)
            for (const GoalEdit& edit : edits->edits)
              edit_ids.insert(edit.checkpoint_id);
        } else {
          left.as_left.push_back(change);
        }
      }
      left.edit_ids.assign(edit_ids.begin(), edit_ids.end());
      left.apart = folders_holding_others(root, left.as_left);
      if (!left.as_left.empty()) left.restore_hint = checkpoint_copies_hint(*issue, left.as_left);
      if (!outputs.empty()) left.outputs_hint = checkpoint_copies_hint(*issue, outputs);
      return left;
    };
    const FilesLeft files = co_await aio::to_thread(sort);
    std::string left =
        report_files_left_changed(heading, files.as_left, files.restore_hint, files.apart);
    if (!files.changed_since.empty()) {
      const std::string lines = changed_since_lines(files.changed_since, files.edit_ids);
      cout(lines, "yellow");
      left += (left.empty() ? "" : "\n") + lines;
    }
    const std::string& outputs_hint = files.outputs_hint;
    // What the project's own commands (a lint fix, a formatter) changed is named too.
    const std::string outputs = report_project_outputs(changes.project_outputs, outputs_hint);
    if (!left.empty() && !outputs.empty()) left += "\n";
    get_workflow_state().goal_left_changed = left + outputs;
  } catch (const aio::Cancelled&) {
    goal_pipeline_log().info("Stopped listing the files the goal left changed.");
    throw;
  } catch (...) {
    goal_pipeline_log().exception("Could not list the files the goal left changed");
  }
}

// A run that did not complete: the red line names the workflow's mode and the cause, then the
// files it left changed (never committed). Before preparation the goal record is still the
// previous goal's: it lists nothing.
aio::Awaitable<void> record_failure(std::string cause, bool prepared = true) {
  WorkflowState& workflow = get_workflow_state();
  workflow.goal_status = GoalStatus::FAILURE;
  workflow.goal_failure_cause = cause;
  std::string line =
      "\nFailed to complete " + std::string(enum_value(workflow.workflow_mode)) + ".";
  if (!cause.empty()) line += " " + cause;
  cout(line, "red");
  track_goal_failure(get_state().auth.user_id, cause);
  if (prepared) co_await report_files_left("\nThe goal left these files changed, not committed:");
}

// Why a goal whose tests or build did not pass has failed (`failed`, `not_found` for a command
// the shell cannot find, the check's own cause for one that failed confined or was not run);
// none when the check passed or was skipped.
std::optional<std::string> check_failure_cause(const CheckResult& check, std::string_view failed,
                                               std::string_view not_found) {
  switch (check.outcome) {
    case CheckOutcome::kPassed:
    case CheckOutcome::kSkipped:
      return std::nullopt;
    case CheckOutcome::kFailed:
      return std::string(failed);
    case CheckOutcome::kCommandNotFound:
      return std::string(not_found);
    case CheckOutcome::kWithheld:
    case CheckOutcome::kNotRun:
      return check.cause;
  }
  return std::nullopt;
}

// A goal none of whose writes landed (the model's edits all failed or were refused, or rewrote
// files with the bytes they held) has failed, whatever else changed meanwhile: it commits nothing.
// Where its writes landed and have left the work tree since (`gone`, describe_gone), that is the
// cause.
void check_files_changed(const GoalChanges& changes, const std::string& gone) {
  if (!changes.changed.empty()) return;
  if (!gone.empty()) throw std::runtime_error(std::string(text::lstrip(gone, "\n")));
  if (!get_issue().deltas.empty())
    throw std::runtime_error("The model reported changes, but no file was changed.");
}

// The lines that say which of the goal's changes left the work tree and where they went; "" when
// none did.
aio::Awaitable<std::string> gone_lines(GoalChanges changes) {
  const auto look = [issue = get_workflow_state().issue, root = get_project_state().project_root,
                     changes = std::move(changes)] {
    return describe_gone(gone_changes(*issue, changes, root));
  };
  co_return co_await aio::to_thread(look);
}

// Steps 5 to 18 of one run: everything the driver's handlers guard.
aio::Awaitable<void> run_guarded(GoalRequest request) {
  const bool epic = request.mode == WorkflowMode::EPIC;
  // Whichever way the goal came, one with nothing to do or too long for the models costs nothing.
  const auto check = [text = request.user_input] { return goal_text_refusal(text); };
  const std::optional<std::string> refusal = co_await aio::to_thread(check);
  if (refusal) {
    co_await record_failure(*refusal, /*prepared=*/false);
    co_return;
  }
  if (!signed_in()) {
    cout("\nYou must be logged in to use Vilmep.", "red");
    _restore_goal_pipeline_input();
    co_return;
  }
  const BalanceCheck balance = co_await check_balance();
  if (balance != BalanceCheck::kEnough) {
    // An unreadable balance has had its own red line; it is no low balance.
    if (balance == BalanceCheck::kInsufficient) {
      cout("\nInsufficient balance, unable to continue.", "red");
      track_low_balance(get_state().auth.user_id);
    }
    _restore_goal_pipeline_input();
    co_return;
  }
  co_await prep_system(request.user_input, request.continue_previous);
  attach_epic_context(request.epic_text);
  co_await run_file_picker();
  co_await clarify(epic);
  const std::optional<std::vector<Clarification>>& answers = get_issue().clarification;
  if (answers && !answers->empty()) co_await run_file_picker();

  if (epic) {
    co_await run_epic_planner(get_issue().full_auto);
    cout("\nEpic goals created and saved. Vil on! \U0001F918", "green");
    co_await finish_successfully();
    co_return;
  }
  co_await run_solution_planner(get_issue().full_auto);
  co_await run_subtask_planner();
  co_await take_start_snapshot();
  co_await run_code_writer();
  const GoalChanges written = co_await current_goal_changes();
  const std::string gone = co_await gone_lines(written);
  // Before the change list: a goal whose reported changes all came to nothing has failed, and its
  // failure line alone says so.
  check_files_changed(written, gone);
  print_explanations(
      written.changed,
      ignored_changes(written.changed, get_issue().start_snapshot.get(), written.now.get()));
  if (!gone.empty()) cout(gone, "yellow");
  save_context(get_issue());
  const TestsAndLint checks = co_await run_tests_then_lint();
  const CheckResult& tested = checks.tested;
  const CheckResult& linted = checks.linted;
  const CheckResult built = co_await run_build_step();
  // A goal whose tests or build fail has failed: its changes stay uncommitted.
  if (const std::optional<std::string> cause =
          check_failure_cause(tested, "The tests do not pass.",
                              "The test command was not found (change it with /testing).")) {
    goal_pipeline_log().error("The goal ends with tests that do not pass.");
    co_await record_failure(*cause);
    co_return;
  }
  if (const std::optional<std::string> cause =
          check_failure_cause(built, "The build does not pass.",
                              "The build command was not found (change it with /building).")) {
    goal_pipeline_log().error("The goal ends with a build that does not pass.");
    co_await record_failure(*cause);
    co_return;
  }
  // A lint check that failed confined says nothing of the code: the goal is not committed unlinted.
  if (linted.outcome == CheckOutcome::kWithheld) {
    goal_pipeline_log().error("The goal ends with a lint check that failed confined.");
    co_await record_failure(linted.cause);
    co_return;
  }
  const CommitOutcome committed = co_await run_auto_commit();
  if (committed == CommitOutcome::kFailed) {
    cout("\nTask completed; its changes are not committed.", "yellow");
  } else if (const std::string& caveat = get_workflow_state().goal_commit_caveat;
             committed == CommitOutcome::kCommitted && !caveat.empty()) {
    cout("\nTask completed; " + caveat + ".", "yellow");
  } else if (linted == CheckOutcome::kFailed) {
    cout("\nTask completed; linting still reports problems.", "yellow");
  } else if (linted == CheckOutcome::kCommandNotFound) {
    cout("\nTask completed; the lint command could not be found.", "yellow");
  } else if (linted == CheckOutcome::kNotRun) {
    cout("\nTask completed, unlinted. " + linted.cause, "yellow");
  } else {
    cout("\nTask completed! Vil on! \U0001F918", "green");
  }
  report_time_saved();
  co_await finish_successfully();
  (void)background_task(set_project_files(), "refresh_project_files");
}

}  // namespace

void _restore_goal_pipeline_input() {
  if (!get_workflow_state().epic_input_restoration_owned) receive_command();
}

StyledText time_saved_line(double dev_time, double rate) {
  const double cost = dev_time * rate;
  return StyledText{
      {fmt::format("\nPS: You saved ~{} of developer time, saving you ~",
                   format_hours_to_h_m(dev_time)),
       "white"},
      {fmt::format("${}", text::format_grouped(cost, 0)), "green"},
      {fmt::format(" [${}/h]", format_rate(rate)), "default"},
  };
}

aio::Awaitable<void> goal_pipeline(GoalRequest request) {
  // Whichever way the goal came (the box, a goals file, the command line, the model), it is taken
  // as the box takes typed text: no escape sequences, NUL or other control characters.
  request.user_input = text::clean_input(request.user_input);
  if (request.epic_text) request.epic_text = text::clean_input(*request.epic_text);
  reset_goal_authorizations();
  WorkflowState& workflow = get_workflow_state();
  if (request.mode == WorkflowMode::EPIC) {
    get_state().tui->disable_input("Starting epic decomposition");
    workflow.workflow_mode = WorkflowMode::EPIC;
    workflow.epic = json::Json::object();
  } else {
    get_state().tui->disable_input("Starting goal execution");
    workflow.workflow_mode = WorkflowMode::GOAL;
  }
  workflow.goal_status.reset();
  workflow.goal_failure_cause.clear();
  workflow.goal_left_changed.clear();
  workflow.goal_not_committed.clear();
  workflow.goal_commit_caveat.clear();
  workflow.goal_staging_behind = false;
  save_last_goal(request.user_input);

  // A reset begun while the goal runs hands the input box back itself: a goal that unwinds
  // later leaves the box to whatever the user has started since.
  const std::uint64_t resets_at_start = get_state().tasks.resets;
  const std::shared_ptr<Issue> previous_record = workflow.issue;
  const auto prepared = [&previous_record] {
    return get_workflow_state().issue != previous_record;
  };
  std::exception_ptr cancellation;
  std::exception_ptr failure;
  try {
    co_await run_guarded(std::move(request));
  } catch (const aio::Cancelled&) {
    get_workflow_state().goal_status = GoalStatus::CANCELLED;
    cancellation = std::current_exception();
  } catch (...) {
    goal_pipeline_log().exception("\nFailed to complete goal.");
    failure = std::current_exception();
  }
  try {
    if (cancellation && prepared()) {
      co_await report_files_left("\nThe cancelled goal left these files changed:");
    }
    if (failure) co_await record_failure(aio::error_message(failure), prepared());
  } catch (const aio::Cancelled&) {
    // A cancel while the outcome is said is the caller's too: it is passed on below.
    if (!cancellation) cancellation = std::current_exception();
  }
  // A cancelled goal (the program may be closing) stays marked unfinished for the next start.
  if (!cancellation) {
    const std::shared_ptr<Issue> finished = get_workflow_state().issue;
    auto finish = [finished] { finish_goal_checkpoints(*finished); };
    try {
      co_await aio::to_thread(finish);
    } catch (const aio::Cancelled&) {
      cancellation = std::current_exception();
    }
  }
  // What the goal's commands changed of the home's caches is undone now, whatever the outcome
  // (a command still ending undoes it once it has ended): nothing of it waits for a later command
  // or session.
  try {
    co_await aio::to_thread(end_goal_caches);
  } catch (const aio::Cancelled&) {
    if (!cancellation) cancellation = std::current_exception();
  }
  reset_goal_authorizations();
  if (get_state().tasks.resets == resets_at_start) _restore_goal_pipeline_input();
  if (cancellation) std::rethrow_exception(cancellation);
}

aio::Awaitable<void> goal_pipeline(std::string user_input) {
  GoalRequest request{.user_input = std::move(user_input)};
  return goal_pipeline(std::move(request));
}

GoalSequencerServices sequencer_services() {
  return {[](std::string user_input, std::optional<std::string> epic_text) {
    GoalRequest request{.user_input = std::move(user_input), .epic_text = std::move(epic_text)};
    return goal_pipeline(std::move(request));
  }};
}

GoalLaunchServices goal_launch_services() {
  GoalLaunchServices services;
  services.goal_pipeline = [](std::string user_input) {
    return goal_pipeline(std::move(user_input));
  };
  services.chat_session = [](bool should_continue) { return chat_session(should_continue); };
  return services;
}

}  // namespace vilmep::goal_pipeline
