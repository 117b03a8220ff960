/*
 * Tells what a goal changed by comparing the project's files with a snapshot taken before it
 * writes code. The start snapshot, a file lister and the report hooks are stored in the goal
 * record, where later calls find the snapshot to compare with. It must therefore be taken before
 * the first write, or earlier edits would count as part of the starting state. Session state is
 * read on the loop thread and handed to the workers as copies or shared pointers.
 */
#include "vilmep/goal_pipeline/work_tree_changes.hpp"

#include <algorithm>
#include <exception>
#include <stop_token>
#include <string>
#include <utility>

#include <fcntl.h>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/files/unique_fd.hpp"
#include "base/log/logging.hpp"
#include "base/text/path.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/checkpoints/goal_changes.hpp"
#include "vilmep/checkpoints/goal_edits.hpp"
#include "vilmep/goal_pipeline/auto_commit.hpp"
#include "vilmep/goal_pipeline/code_writing.hpp"
#include "vilmep/goal_pipeline/internal/pipeline_steps.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/write_record/path_lines.hpp"
#include "vilmep/write_record/project_stats.hpp"

namespace vilmep::goal_pipeline {
namespace {

namespace fs = std::filesystem;

logging::Logger& changes_log() {
  return logging::get_logger("vilmep.goal_pipeline");
}

// The project's files as the project file list has them, for a project outside git.
FileLister project_file_lister() {
  const fs::path root = get_project_state().project_root;
  std::vector<std::string> ignore_files;
  try {
    ignore_files = configured_ignore_files(get_project_state());
  } catch (const std::exception& e) {
    // Unreadable ignore settings do not stop the goal. The listing then goes ahead with whatever
    // ignore_files holds, which is an empty list if the call threw, so it may include files that
    // are normally ignored.
    changes_log().warning("Listing the project without its ignore files: {}", e.what());
  }
  // Captures by value because the lister outlives this function: it is kept in the goal record and
  // called on worker threads. Later changes to the ignore settings do not reach a lister already
  // made.
  return [root, ignore_files] { return gen_project_files_list(root, ignore_files); };
}

// The plan's files that hold changes not in HEAD, in path order.
std::vector<std::string> uncommitted_plan_files(const WorkTreeSnapshot& start, const Issue& issue) {
  std::vector<std::string> held;
  for (const std::string& file : _get_goal_checkpoint_files(issue)) {
    // Normalising first lets two spellings of one file count once: "./src/a.cpp" and "src/a.cpp"
    // both become "src/a.cpp".
    const std::string path = text::normpath(file);
    if (start.is_uncommitted(path) && std::find(held.begin(), held.end(), path) == held.end())
      held.push_back(path);
  }
  std::sort(held.begin(), held.end());
  return held;
}

}  // namespace

aio::Awaitable<void> take_start_snapshot() {
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  const fs::path root = get_project_state().project_root;
  const FileLister lister = project_file_lister();
  const auto take = [root, lister](std::stop_token stop) {
    std::shared_ptr<const ProjectStats> stats;
    // O_DIRECTORY makes the open fail on anything but a directory, and O_CLOEXEC keeps the
    // descriptor out of programs started meanwhile. If the open fails, the stats stay null and the
    // snapshot is still attempted.
    const files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd) stats = std::make_shared<const ProjectStats>(ProjectStats::take(root_fd.get()));
    return std::make_pair(std::make_shared<const WorkTreeSnapshot>(
                              WorkTreeSnapshot::take(root, lister, nullptr, std::move(stop))),
                          std::move(stats));
  };
  try {
    auto [snapshot, stats] = co_await aio::to_thread(take);
    // The record is filled after the worker has delivered both results, so a failed snapshot does
    // not leave it half set. The lister and the report hooks below are likewise set on this path
    // alone.
    issue->start_snapshot = std::move(snapshot);
    issue->start_stats = std::move(stats);
    issue->list_project_files = lister;
    issue->before_applying_report = keep_before_report;
    issue->after_applying_report = keep_report_edits;
  } catch (...) {
    aio::rethrow_if_cancelled();
    changes_log().warning("Cannot read the project's files before the goal: {}",
                          aio::error_message(std::current_exception()));
    // Has to return here, as the code below dereferences the start snapshot.
    co_return;
  }
  const std::vector<std::string> held = uncommitted_plan_files(*issue->start_snapshot, *issue);
  if (held.empty()) co_return;
  std::string lines =
      "\nThese files the goal may change hold changes of yours that are not committed:" +
      listed_lines(held);
  cout(lines, "yellow");
  // Said in addition to the list above, and just when a commit is due, because the advice concerns
  // what that commit leaves out.
  if (commit_due()) {
    cout(
        "The goal's commit will leave out those of them it changes, as its changes there cannot "
        "be told from yours; commit or stash yours first to have the goal commit its own.",
        "yellow");
  }
}

// Does its reading, sorting and checkpointing in one worker call. Unlike take_start_snapshot it
// catches nothing, so a failure there reaches the caller through the await.
aio::Awaitable<GoalChanges> current_goal_changes() {
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  const fs::path root = get_project_state().project_root;
  // Without a start snapshot the lister stays empty and is not used, which also spares reading the
  // ignore settings.
  const FileLister lister = issue->start_snapshot ? project_file_lister() : FileLister();
  const auto look = [issue, root, lister](std::stop_token stop) {
    GoalChanges changes;
    if (issue->start_snapshot) {
      // The start snapshot is passed along as the earlier one to work from; the shared pointer
      // captured in `issue` keeps it alive while the worker runs.
      changes.now = std::make_shared<const WorkTreeSnapshot>(
          WorkTreeSnapshot::take(root, lister, issue->start_snapshot.get(), std::move(stop)));
    }
    // `now` is null when the goal has no start snapshot, and sorting then has just the goal record
    // to go by.
    SortedChanges sorted = sort_goal_changes(*issue, changes.now.get());
    changes.changed = std::move(sorted.goal);
    changes.project_outputs = std::move(sorted.project_outputs);
    changes.others = std::move(sorted.others);
    // Follows the sorting because it needs the finished list of the goal's own files; project
    // outputs and other changes are not passed to it.
    checkpoint_earlier_contents(*issue, changes.changed);
    return changes;
  };
  co_return co_await aio::to_thread(look);
}

}  // namespace vilmep::goal_pipeline
