#include "vilmep/goal_pipeline/auto_commit.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include <sys/statvfs.h>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/files/files.hpp"
#include "base/git/git.hpp"
#include "base/json/json.hpp"
#include "base/log/logging.hpp"
#include "base/shellwords/shellwords.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/config/settings_store.hpp"
#include "vilmep/goal_pipeline/change_report.hpp"
#include "vilmep/goal_pipeline/commit_intent.hpp"
#include "vilmep/goal_pipeline/commit_plan.hpp"
#include "vilmep/goal_pipeline/goal_versions.hpp"
#include "vilmep/goal_pipeline/work_tree_changes.hpp"
#include "vilmep/goals/goal_headline.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/write_record/goal_writes.hpp"
#include "vilmep/write_record/path_lines.hpp"
#include "vilmep/write_record/work_tree_snapshot.hpp"

namespace vilmep::goal_pipeline {
namespace {

namespace fs = std::filesystem;

logging::Logger& auto_commit_log() {
  return logging::get_logger("vilmep.goal_pipeline");
}

constexpr std::string_view kNotCommitted = "Your changes have been applied but not committed.";

void append_block(std::vector<std::string>& lines, std::string_view heading,
                  const std::vector<FileDelta>& deltas, bool deleted) {
  bool any = false;
  for (const FileDelta& delta : deltas) {
    if (delta.deleted != deleted) continue;
    if (!any) lines.emplace_back(heading);
    any = true;
    lines.push_back("  - " + delta.filepath);
    std::size_t start = 0;
    for (std::size_t end; (end = delta.explanation.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back("    " + delta.explanation.substr(start, end - start));
    }
    lines.push_back("    " + delta.explanation.substr(start));
    lines.emplace_back();
  }
}

bool auto_commit_enabled() {
  ProjectState& project = get_project_state();
  const json::Json& config =
      project.project_config ? *project.project_config : config::load_project_config();
  if (!config.is_object()) return false;
  const auto it = config.find("auto_commit");
  return it != config.end() && json::is_truthy(*it);
}

// The user's `"git": {"run_hooks": true}`: only true runs the repository's hooks at the commit.
bool hooks_asked_for(const json::Json& user_settings) {
  if (!user_settings.is_object()) return false;
  const auto group = user_settings.find("git");
  if (group == user_settings.end() || !group->is_object()) return false;
  const auto run_hooks = group->find("run_hooks");
  return run_hooks != group->end() && run_hooks->is_boolean() && run_hooks->get<bool>();
}

// `text` as one line: no control sequences, its lines joined by "; ".
std::string one_line(std::string_view text) {
  std::string line = text::strip(text::strip_control_sequences(text));
  for (std::size_t at = 0; (at = line.find('\n', at)) != std::string::npos;)
    line.replace(at, 1, "; ");
  return line;
}

// Notes why the goal's due commit was not made, as one line ("not committed: <cause>" in an
// unattended run's outcome), and answers kFailed.
CommitOutcome not_committed(std::string_view cause) {
  get_workflow_state().goal_not_committed = one_line(cause);
  return CommitOutcome::kFailed;
}

// Steps that may only print: the git program and the repository. None when the step ends (why is
// noted with not_committed).
aio::Awaitable<std::optional<git::Repository>> open_repository(fs::path root) {
  const auto ready = [](std::stop_token stop) { git::ensure_ready(std::move(stop)); };
  try {
    co_await aio::to_thread(ready);
  } catch (const git::ExecutableError&) {
    auto_commit_log().exception("Missing git");
    cout("\nGit executable missing or not in PATH; unable to commit.", "red");
    not_committed("git is missing or not in PATH");
    co_return std::nullopt;
  } catch (...) {
    aio::rethrow_if_cancelled();
    auto_commit_log().exception("Error loading git");
    cout("\nError using git; unable to commit.", "red");
    not_committed("git cannot be used");
    co_return std::nullopt;
  }
  const git::OpenOptions options{.run_hooks = hooks_asked_for(get_state().user_settings)};
  const auto open = [root, options](std::stop_token stop) {
    return git::Repository::open(root, std::move(stop), options);
  };
  try {
    co_return co_await aio::to_thread(open);
  } catch (const git::NotARepositoryError&) {
    cout("\n#commit directive found, but this is not a git repository. Skipping commit.", "yellow");
    not_committed("this is not a git repository");
  } catch (...) {
    aio::rethrow_if_cancelled();
    const std::string cause = aio::error_message(std::current_exception());
    auto_commit_log().warning("git initialization failed: {}", cause);
    not_committed("the repository cannot be opened: " + cause);
    cout(
        "\nCould not initialize git repository. Is git installed and in your PATH? Skipping "
        "commit.",
        "yellow");
  }
  co_return std::nullopt;
}

// Where the commit went, as the green line says it.
std::string committed_line(const git::Repository& repo, std::stop_token stop) {
  if (std::optional<std::string> branch = repo.active_branch(stop)) {
    return "\nChanges committed to branch '" + *branch + "'.";
  }
  return "\nChanges committed to detached HEAD " + repo.short_head(stop) + ".";
}

std::string branch_name(const std::optional<std::string>& branch) {
  return branch ? "'" + *branch + "'" : "a detached HEAD";
}

// The settings file git reads inside the project, relative to the project root.
std::optional<std::string> git_settings_file(const git::Repository& repo, const fs::path& root,
                                             std::stop_token stop) {
  std::optional<fs::path> file;
  try {
    file = repo.settings_file_in_work_tree(std::move(stop));
  } catch (const git::CommandError& e) {
    auto_commit_log().warning("Cannot tell which files git reads settings from: {}", e.what());
  }
  if (!file) return std::nullopt;
  return file->lexically_relative(files::real_path(fs::absolute(root))).generic_string();
}

// Why git could not read the project's files, as far as can be told: a full disk is named.
std::string unreadable_through_git(const fs::path& root) {
  struct statvfs disk {};
  if (::statvfs(root.c_str(), &disk) == 0 && disk.f_bavail == 0)
    return "the disk that holds the project is full (no space left on device), so git could not "
           "read the project's files";
  return "the project's files could not be read through git";
}

// The plan, from snapshots read on a worker thread.
CommitPlan plan_on_worker(const git::Repository& repo, const Issue& issue,
                          const GoalChanges& changes, const fs::path& root, std::stop_token stop) {
  std::shared_ptr<const WorkTreeSnapshot> now = changes.now;
  if (!now) {
    now = std::make_shared<const WorkTreeSnapshot>(WorkTreeSnapshot::take(root, {}, nullptr, stop));
  }
  if (!now->through_git()) throw std::runtime_error(unreadable_through_git(root));
  const std::vector<std::string> rewritten = files_rewritten_since_goal(issue, root);
  return plan_commit(
      {.changed = changes.changed,
       .others = changes.others,
       .project_outputs = changes.project_outputs,
       .start = issue.start_snapshot.get(),
       .now = now.get(),
       .rewritten = {rewritten.begin(), rewritten.end()},
       .settings_file = git_settings_file(repo, root, stop),
       .deltas = goal_pipeline::collate_deltas(issue.deltas),
       .modes_set = issue.modes_set.get(),
       .goal_versions = goal_versions(repo, issue, changes.changed, *now, root, stop)});
}

// Says what the plan leaves out and, when HEAD moved while the goal ran, what it already holds.
void report_plan(const CommitPlan& plan, bool head_moved) {
  if (!plan.left_out.empty()) {
    std::string lines = "\nLeft out of the goal's commit, for you to commit:";
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [path, reason] : plan.left_out)
      entries.emplace_back(path, ": " + std::string(left_out_text(reason)));
    lines += listed_lines(entries);
    cout(lines, "yellow");
  }
  if (!plan.ignored.empty()) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const std::string& path : plan.ignored)
      entries.emplace_back(path, " (not committed: git ignores it)");
    cout("\nThe goal also changed these files:" + listed_lines(entries), "yellow");
  }
  if (head_moved && !plan.already_committed.empty()) {
    cout("\nA commit made while the goal ran already holds its changes to:" +
             listed_lines(plan.already_committed),
         "yellow");
  }
}

// The files of the goal's that `plan` leaves out, with why.
std::vector<std::pair<std::string, LeftOutReason>> goals_left_out(const CommitPlan& plan) {
  std::vector<std::pair<std::string, LeftOutReason>> goals;
  for (const auto& [path, reason] : plan.left_out)
    if (reason != LeftOutReason::kNotTheGoals && reason != LeftOutReason::kProjectOutput)
      goals.emplace_back(path, reason);
  return goals;
}

// Why a plan with no entry leaves the goal's changes uncommitted, in one line; none when it
// leaves out none of them (HEAD holds them already).
std::optional<std::string> nothing_committed_cause(const CommitPlan& plan) {
  const std::vector<std::pair<std::string, LeftOutReason>> goals = goals_left_out(plan);
  if (goals.empty() && plan.ignored.empty()) return std::nullopt;
  if (goals.empty()) return "git ignores every file the goal changed";
  if (goals.size() == 1 && plan.ignored.empty())
    return text::quote_unprintable_name(goals.front().first) + ": " +
           std::string(left_out_text(goals.front().second));
  return "every file the goal changed is left out of its commit";
}

// The first few of `items` joined by `between`, then how many more there are.
std::string first_few(const std::vector<std::string>& items, std::string_view between) {
  constexpr std::size_t kNamed = 5;
  std::string line;
  for (std::size_t i = 0; i < items.size() && i < kNamed; ++i)
    line += (i == 0 ? "" : std::string(between)) + items[i];
  if (items.size() > kNamed) line += " and " + std::to_string(items.size() - kNamed) + " more";
  return line;
}

// What the commit of `plan` left undone, as one line that says what it committed: the goal's
// files it left out and why, and `staging_failure` (why the staging area was not brought in
// line); "" when it left nothing undone.
std::string commit_caveat(const CommitPlan& plan, std::string_view staging_failure) {
  const std::vector<std::pair<std::string, LeftOutReason>> goals = goals_left_out(plan);
  if (goals.empty() && staging_failure.empty()) return {};
  std::vector<std::string> committed;
  for (const auto& [path, entry] : plan.entries)
    committed.push_back(text::quote_unprintable_name(path));
  std::vector<std::string> left;
  for (const auto& [path, reason] : goals)
    left.push_back(text::quote_unprintable_name(path) + ": " + std::string(left_out_text(reason)));
  std::string line = "committed " + first_few(committed, ", ");
  if (!left.empty()) line += "; left out " + first_few(left, "; ");
  if (!staging_failure.empty())
    line += "; git's staging area still shows the committed files' earlier content: " +
            one_line(staging_failure);
  return line;
}

// What the commit step did, read on the worker.
struct Committed {
  std::string line;  // where the commit went
  git::HookChanges hooked;
  std::string staging_failure;  // why the staging area was not brought in line; empty: it was
};

// Says what the hooks changed in the commit, and what they put in that was taken out again.
void report_hooks(const git::HookChanges& hooked) {
  const auto listed = [](std::string lines, const std::vector<std::string>& paths) {
    return lines + listed_lines(paths);
  };
  if (!hooked.changed.empty()) {
    cout(listed("\nA git hook changed these files of the goal's commit; the commit holds the "
                "hook's version:",
                hooked.changed),
         "yellow");
  }
  if (!hooked.taken_out.empty()) {
    cout(listed("\nA git hook added these files to the goal's commit; they were taken out of it "
                "and stay as they were in your work tree and staging area:",
                hooked.taken_out),
         "yellow");
  }
}

// The committed paths as one shell line quotes them.
std::string shell_quoted_paths(const std::map<std::string, std::optional<git::Entry>>& entries) {
  std::string words;
  for (const auto& [path, entry] : entries) {
    if (!words.empty()) words += ' ';
    // A name the terminal cannot show as it is is shown escaped, not as a shell word.
    const std::string shown = text::quote_unprintable_name(path);
    words += shown == path ? shellwords::quote(path) : shown;
  }
  return words;
}

}  // namespace

std::string build_commit_message(std::string_view title, const std::vector<FileDelta>& deltas) {
  std::vector<std::string> lines{std::string(title), ""};
  append_block(lines, "Modified files:", deltas, /*deleted=*/false);
  append_block(lines, "Deleted files:", deltas, /*deleted=*/true);
  std::string message;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) message += '\n';
    message += lines[i];
  }
  // git log replays what a message holds: the model's text keeps no control sequence.
  return text::strip(text::strip_control_sequences(message));
}

bool commit_due() {
  const Issue& issue = *get_workflow_state().issue;
  if (issue.no_commit) return false;
  // Read first: it loads the project's configuration when none is loaded yet.
  const bool enabled = auto_commit_enabled();
  return issue.commit || enabled;
}

aio::Awaitable<CommitOutcome> run_auto_commit() {
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  if (issue->no_commit) {
    cout("\nno-commit directive detected, skipping commit.", "yellow");
    co_return CommitOutcome::kNone;
  }
  if (!commit_due()) co_return CommitOutcome::kNone;
  GoalChanges changes = co_await current_goal_changes();
  if (changes.changed.empty()) {
    auto_commit_log().info("The goal changed no file; no commit made.");
    co_return CommitOutcome::kNone;
  }
  get_state().tui->disable_input("Committing");

  const fs::path root = get_project_state().project_root;
  std::optional<git::Repository> opened = co_await open_repository(root);
  if (!opened) co_return CommitOutcome::kFailed;
  const git::Repository repo = std::move(*opened);

  try {
    const auto operation_now = [repo](std::stop_token stop) {
      return repo.operation_in_progress(stop);
    };
    if (const std::optional<std::string> operation = co_await aio::to_thread(operation_now)) {
      std::vector<std::string> paths;
      for (const WorkTreeChange& change : changes.changed)
        paths.push_back(change.path);
      cout("\nA " + *operation +
               " is in progress in the repository, so the goal's changes are not committed. The "
               "goal's files:" +
               listed_lines(paths),
           "yellow");
      co_return not_committed("a " + *operation + " is in progress in the repository");
    }
    const auto plan_commit_files = [repo, issue, changes, root](std::stop_token stop) {
      return plan_on_worker(repo, *issue, changes, root, std::move(stop));
    };
    const CommitPlan plan = co_await aio::to_thread(plan_commit_files);
    const WorkTreeSnapshot* start = issue->start_snapshot.get();
    const auto branch_now = [repo](std::stop_token stop) { return repo.active_branch(stop); };
    const std::optional<std::string> branch = co_await aio::to_thread(branch_now);
    const bool known_start = start != nullptr && start->through_git();
    if (known_start && start->branch() != branch) {
      cout("\nThe branch changed while the goal ran, from " + branch_name(start->branch()) +
               " to " + branch_name(branch) + ".",
           "yellow");
    }
    report_plan(plan, known_start && plan.head != start->head());
    if (plan.entries.empty()) {
      if (!plan.left_out.empty() || !plan.ignored.empty()) cout("Nothing was committed.", "yellow");
      const std::optional<std::string> cause = nothing_committed_cause(plan);
      co_return cause ? not_committed(*cause) : CommitOutcome::kNone;
    }
    const std::string title = co_await goal_headline();
    const std::string message = build_commit_message(title, plan.described);
    const auto commit = [repo, root, entries = plan.entries, message](std::stop_token stop) {
      Committed done;
      // Noted until the commit and its staging have ended, so that a start after a kill meanwhile
      // can tell whether it was made.
      record_commit_intent(root, repo.head_commit(stop), message);
      struct ClearNote {
        const fs::path& root;
        ~ClearNote() { clear_commit_intent(root); }
      } const noted{root};
      try {
        done.hooked = repo.commit_entries(entries, message, stop);
      } catch (const git::StagingAreaError& e) {
        done.staging_failure = e.what();
      }
      done.line = committed_line(repo, stop);
      return done;
    };
    const Committed done = co_await aio::to_thread(commit);
    WorkflowState& workflow = get_workflow_state();
    workflow.goal_commit_caveat = commit_caveat(plan, done.staging_failure);
    workflow.goal_staging_behind = !done.staging_failure.empty();
    cout(done.line, "green");
    report_hooks(done.hooked);
    if (!done.staging_failure.empty()) {
      cout("\ngit's staging area still shows the committed files' earlier content: " +
               done.staging_failure,
           "yellow");
      cout("Run `git reset -- " + shell_quoted_paths(plan.entries) +
               "` to bring it in line with the commit.",
           "yellow");
    }
    co_return CommitOutcome::kCommitted;
  } catch (const git::CommandError& e) {
    cout("\nAn error occurred while committing: " + std::string(e.what()), "red");
    cout(kNotCommitted, "yellow");
    co_return not_committed(e.what());
  } catch (...) {
    aio::rethrow_if_cancelled();
    auto_commit_log().exception("An unexpected error occurred during auto-commit.");
    const std::string cause = aio::error_message(std::current_exception());
    cout("\nAn unexpected error occurred during auto-commit: " + cause, "red");
    cout(kNotCommitted, "yellow");
    co_return not_committed(cause);
  }
}

}  // namespace vilmep::goal_pipeline
