#include "vilmep/goal_pipeline/auto_commit.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/files/files.hpp"
#include "base/git/git.hpp"
#include "base/json/json.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/config/settings_store.hpp"
#include "vilmep/goal_pipeline/change_report.hpp"
#include "vilmep/goals/goal_headline.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/paths.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::goal_pipeline {
namespace {

namespace fs = std::filesystem;

logging::Logger& auto_commit_log() {
  return logging::get_logger("vilmep.goal_pipeline");
}

constexpr std::string_view kNotCommitted = "Your changes have been applied but not committed.";

// A path of a change record that this step will not hand to git.
class RefusedPathError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What git is asked to do (paths relative to the project root, each in one list) and the change
// records that the message describes.
struct StagingPlan {
  std::vector<std::string> to_add;
  std::vector<std::string> to_remove;
  std::vector<FileDelta> described;
};

// `filepath` resolved inside the project root, relative to it. Throws RefusedPathError or
// OutsideProjectRootError.
std::string contained_path(const std::string& filepath, const fs::path& root,
                           const fs::path& real_root) {
  if (filepath.starts_with("-")) {
    throw RefusedPathError("refusing to stage " + filepath + ": a path may not start with \"-\"");
  }
  const fs::path relative = resolve_abs_path(filepath, root).lexically_relative(real_root);
  if (relative.empty() || relative == ".") {
    throw RefusedPathError("refusing to stage " + filepath + ": it names the project root");
  }
  return relative.string();
}

// The goal's record of its writes as paths relative to the resolved root; a path that no
// longer resolves inside the root is left out.
std::set<std::string> goal_written_paths(const std::set<std::string>& modified_files,
                                         const fs::path& root, const fs::path& real_root) {
  std::set<std::string> paths;
  for (const std::string& filepath : modified_files) {
    try {
      paths.insert(resolve_abs_path(filepath, root).lexically_relative(real_root).string());
    } catch (const std::exception& e) {
      aio::rethrow_if_cancelled();
      auto_commit_log().warning("Not committing {}: {}", filepath, e.what());
    }
  }
  return paths;
}

// Every record's path checked before anything is staged; then only the records naming a file
// that this goal's tools wrote or deleted are kept, whatever else the model listed. Whether a
// kept file is staged or removed from the index is what the work tree holds now.
StagingPlan plan_staging(const std::vector<FileDelta>& deltas,
                         const std::set<std::string>& modified_files, const fs::path& root) {
  const fs::path real_root = files::real_path(fs::absolute(root));
  std::vector<std::string> relatives;
  for (const FileDelta& delta : deltas) {
    relatives.push_back(contained_path(delta.filepath, root, real_root));
  }
  const std::set<std::string> written = goal_written_paths(modified_files, root, real_root);
  StagingPlan plan;
  std::set<std::string> planned;
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    const std::string& path = relatives[i];
    if (!written.contains(path)) {
      auto_commit_log().warning(
          "Not committing {}: no tool of this goal created, changed or deleted it.",
          deltas[i].filepath);
      continue;
    }
    FileDelta described = deltas[i];
    std::error_code ec;
    described.deleted = !fs::exists(fs::symlink_status(real_root / path, ec));
    if (planned.insert(path).second) {
      (described.deleted ? plan.to_remove : plan.to_add).push_back(path);
    }
    plan.described.push_back(std::move(described));
  }
  return plan;
}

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

// Steps that may only print: the git program and the repository. None when the step ends.
aio::Awaitable<std::optional<git::Repository>> open_repository(fs::path root) {
  const auto ready = [](std::stop_token stop) { git::ensure_ready(std::move(stop)); };
  try {
    co_await aio::to_thread(ready);
  } catch (const git::ExecutableError&) {
    auto_commit_log().exception("Missing git");
    cout("\nGit executable missing or not in PATH; unable to commit.", "red");
    co_return std::nullopt;
  } catch (...) {
    aio::rethrow_if_cancelled();
    auto_commit_log().exception("Error loading git");
    cout("\nError using git; unable to commit.", "red");
    co_return std::nullopt;
  }
  const auto open = [root](std::stop_token stop) {
    return git::Repository::open(root, std::move(stop));
  };
  try {
    co_return co_await aio::to_thread(open);
  } catch (const git::NotARepositoryError&) {
    cout("\n#commit directive found, but this is not a git repository. Skipping commit.", "yellow");
  } catch (...) {
    aio::rethrow_if_cancelled();
    auto_commit_log().warning("git initialization failed: {}",
                              aio::error_message(std::current_exception()));
    cout(
        "\nCould not initialize git repository. Is git installed and in your PATH? Skipping "
        "commit.",
        "yellow");
  }
  co_return std::nullopt;
}

// Commits and answers the green line naming where the commit went.
std::string commit_and_report(const git::Repository& repo, const std::string& message,
                              std::stop_token stop) {
  repo.commit(message, stop);
  if (std::optional<std::string> branch = repo.active_branch(stop)) {
    return "\nChanges committed to branch '" + *branch + "'.";
  }
  return "\nChanges committed to detached HEAD " + repo.short_head(stop) + ".";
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

aio::Awaitable<void> run_auto_commit() {
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  if (issue->no_commit) {
    cout("\nno-commit directive detected, skipping commit.", "yellow");
    co_return;
  }
  const bool enabled = auto_commit_enabled();
  if (!issue->commit && !enabled) co_return;
  if (issue->deltas.empty()) co_return;
  get_state().tui->disable_input("Committing");

  const fs::path root = get_project_state().project_root;
  std::optional<git::Repository> opened = co_await open_repository(root);
  if (!opened) co_return;
  const git::Repository repo = std::move(*opened);

  try {
    const std::vector<FileDelta> deltas = goal_pipeline::collate_deltas(issue->deltas);
    const StagingPlan plan = plan_staging(deltas, issue->modified_files.get(), root);
    if (plan.described.empty()) {
      auto_commit_log().info("No listed change is this goal's own; no commit made.");
      co_return;
    }
    const auto stage = [repo, plan](std::stop_token stop) {
      if (!plan.to_add.empty()) repo.add(plan.to_add, stop);
      if (!plan.to_remove.empty()) repo.remove_cached(plan.to_remove, stop);
      return repo.has_staged_changes(stop);
    };
    // Changes that leave every file as HEAD has it leave nothing to commit: not a failure.
    if (!co_await aio::to_thread(stage)) {
      auto_commit_log().info("Nothing differs from HEAD; no commit made.");
      co_return;
    }
    const std::string title = co_await goal_headline();
    const std::string message = build_commit_message(title, plan.described);
    const auto commit = [repo, message](std::stop_token stop) {
      return commit_and_report(repo, message, std::move(stop));
    };
    const std::string committed = co_await aio::to_thread(commit);
    cout(committed, "green");
  } catch (const git::CommandError& e) {
    cout("\nAn error occurred while committing: " + std::string(e.what()), "red");
    cout(kNotCommitted, "yellow");
  } catch (...) {
    aio::rethrow_if_cancelled();
    auto_commit_log().exception("An unexpected error occurred during auto-commit.");
    cout("\nAn unexpected error occurred during auto-commit: " +
             aio::error_message(std::current_exception()),
         "red");
    cout(kNotCommitted, "yellow");
  }
}

}  // namespace vilmep::goal_pipeline
