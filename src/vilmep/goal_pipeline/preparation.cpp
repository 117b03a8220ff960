// Preparation of a goal: the fresh goal record, the command-line directives, first-time
// initialisation, the previous goal's summary and the refresh of the file list and index.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/aio/thread.hpp"
#include "base/json/json.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/checkpoints/checkpoint_owners.hpp"
#include "vilmep/goal_pipeline/cli_directive_merge.hpp"
#include "vilmep/goal_pipeline/goal_runners.hpp"
#include "vilmep/goal_pipeline/runner_support.hpp"
#include "vilmep/goals/issue_builder.hpp"
#include "vilmep/goals/prior_context_loader.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/index/codebase_digest.hpp"
#include "vilmep/index/index_bootstrap.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/project_notes.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/write_record/kept_copies.hpp"

namespace vilmep::goal_pipeline {
namespace {

// Options that are not an object, or that lack "no_index", leave indexing on. A stored value goes
// through json::is_truthy, so the presence of the key alone does not switch indexing off.
bool indexing_skipped() {
  const json::Json& options = get_state().cli_options;
  if (!options.is_object()) return false;
  const auto no_index = options.find("no_index");
  return no_index != options.end() && json::is_truthy(*no_index);
}

// A goal does not summarise the project beside another program's first-time set-up.
void refuse_while_setup_runs_elsewhere() {
  if (setup_running_elsewhere()) throw std::runtime_error(kSetupRunningElsewhere);
}

// Holds the goal record by shared pointer across the await, so the summary lands in the record the
// loader was given. The loader's answer replaces the field even when it is nullopt.
aio::Awaitable<void> summarise_previous_goal() {
  app().disable_input("Summarising previous goal context");
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  std::optional<std::string> summary = co_await prior_context_loader(*issue);
  issue->prev_goal_context = std::move(summary);
}

}  // namespace

// Works on whichever goal record is current, which must not be null. The approved invocations and
// commands live in the workflow state rather than in the goal record, so installing a new record
// would not drop them.
void reset_goal_authorizations() {
  WorkflowState& workflow = get_workflow_state();
  workflow.issue->yolo.set(false);
  workflow.approved_mcp_invocations.clear();
  workflow.approved_shell_commands.clear();
}

aio::Awaitable<void> prep_system(std::string user_input, bool continue_previous) {
  runner_log().info("==PREP_SYSTEM==");
  reset_goal_authorizations();
  // Kept because the next statement replaces the workflow's record, while this one's checkpoint
  // locks are still to be emptied.
  const std::shared_ptr<Issue> previous = get_workflow_state().issue;
  get_workflow_state().issue = std::make_shared<Issue>(issue_builder(user_input));
  merge_cli_directives_into_issue();
  // The previous goal's checkpoints are no longer owned; copies go only once they expire.
  previous->checkpoint_locks.set({});
  // Has to follow the emptying of the locks; before it, the previous goal's checkpoints would
  // still count as owned.
  co_await aio::to_thread(remove_unowned_checkpoints);
  const std::uint64_t kept_max = kept_bound(get_state().user_settings);
  // The root and the bound are copied into the closure, so the worker thread does not read the
  // session state.
  auto expire_kept = [root = get_project_state().project_root, kept_max] {
    return remove_expired_kept_runs(root, kept_max);
  };
  const KeptPruning pruned = co_await aio::to_thread(expire_kept);
  if (const std::string said = describe_kept_pruning(pruned, kept_max); !said.empty())
    cout("\n" + said, "yellow");

  if (!is_initialised()) {
    refuse_while_setup_runs_elsewhere();
    cout("\nVilmep has not been initialised for this codebase.");
    cout(
        "Initialisation will now begin which might take some time, please be patient, this only "
        "needs to be done once.");
    co_await index_bootstrap();
    // Bootstrap can return with the codebase still uninitialised. If another program's set-up is
    // the cause, the goal ends here with the same error as above; otherwise preparation goes on.
    if (!is_initialised()) refuse_while_setup_runs_elsewhere();
  }
  // Runs after the new record is installed, so the summary belongs to the goal being prepared and
  // not to the one it describes.
  if (continue_previous) co_await summarise_previous_goal();

  cout("\nWorking on the following " + std::string(enum_value(get_workflow_state().workflow_mode)) +
           ":\n",
       "green");
  cout(framed(user_input), "markdown");
  app().disable_input("Updating codebase index");
  // The file list is refreshed even under --no-index; that flag skips just the digest below.
  co_await set_project_files();
  if (indexing_skipped()) {
    cout("\nSkipping codebase indexing due to --no-index flag.", "yellow");
  } else {
    co_await codebase_digest();
  }
}

// Stripping serves the emptiness test alone: "  \n" is ignored, while "  Epic\n" is stored with
// its white space. Call it after prep_system, which installs a new goal record and would leave the
// text behind on the old one.
void attach_epic_context(std::optional<std::string> epic_text) {
  if (!epic_text || text::strip(*epic_text).empty()) return;
  get_workflow_state().issue->epic_text = std::move(epic_text);
}

}  // namespace vilmep::goal_pipeline
