// First-time preparation of a project.
#include "vilmep/index/index_bootstrap.hpp"

#include <filesystem>
#include <stop_token>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/files/files.hpp"
#include "base/files/locked_rewrite.hpp"
#include "base/files/unique_fd.hpp"
#include "base/git/git.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/billing/balance.hpp"
#include "vilmep/config/config_seed.hpp"
#include "vilmep/config/ignore_seed.hpp"
#include "vilmep/config/settings_store.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/index/codebase_digest.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/project_lock.hpp"
#include "vilmep/session/project_notes.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep {
namespace {

constexpr std::string_view kGitEntry = ".vilmep/";
constexpr std::string_view kGitIgnoreFile = ".gitignore";

bool writable(const std::filesystem::path& path) {
  return ::access(path.c_str(), W_OK) == 0;
}

// Adds ".vilmep/" to an existing .gitignore that does not mention it; answers whether it did.
// The file is replaced by a temporary file renamed over it (its mode kept), through the root's
// descriptor: a link there is not followed and a file with another hard link is not changed,
// each said in a yellow line.
bool add_git_entry() {
  const std::filesystem::path root = get_project_state().project_root;
  const std::filesystem::path gitignore = root / kGitIgnoreFile;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(gitignore, ec))) return false;
  if (!writable(gitignore)) {
    cout("\nWarning: " + gitignore.string() + " is not writable. Skipping update.", "yellow");
    return false;
  }
  const std::string skipped = fmt::format(
      "so vilmep did not add {} to it. Add that line yourself to keep vilmep's own "
      "files out of git.",
      kGitEntry);
  bool added = false;
  try {
    const files::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) throw std::system_error(errno, std::generic_category(), root.string());
    files::rewrite_locked_at(
        root_fd.get(), std::string(kGitIgnoreFile), gitignore,
        [&added](std::optional<std::string> content) -> std::optional<std::string> {
          // Gone meanwhile: a .gitignore is never created.
          if (!content || content->find(kGitEntry) != std::string::npos) return std::nullopt;
          if (!content->empty() && content->back() != '\n') *content += '\n';
          added = true;
          return *content + std::string(kGitEntry) + "\n";
        },
        {.max_bytes = kMaxSettingsFileBytes});
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::too_many_symbolic_link_levels) {
      cout(fmt::format("\nWarning: {} is a symbolic link, {}", kGitIgnoreFile, skipped), "yellow");
      return false;
    }
    if (e.code() == std::errc::too_many_links) {
      cout(fmt::format("\nWarning: {} has more than one hard link (another name of the same "
                       "file may lie outside the project), {}",
                       kGitIgnoreFile, skipped),
           "yellow");
      return false;
    }
    throw;
  } catch (const files::FileTooLargeError&) {
    cout(fmt::format("\nWarning: {} is larger than {} MiB, {}", kGitIgnoreFile,
                     kMaxSettingsFileBytes >> 20, skipped),
         "yellow");
    return false;
  }
  if (added) cout("\nAdded " + std::string(kGitEntry) + " to .gitignore");
  return added;
}

// Whether git tracks the project's .gitignore, so that the line added to it is left uncommitted.
// Without git or a repository, no.
aio::Awaitable<bool> git_tracks_gitignore() {
  const std::filesystem::path root = get_project_state().project_root;
  const auto tracked = [root](std::stop_token stop) {
    return git::Repository::open(root, stop).tracks(".gitignore", stop);
  };
  try {
    const bool answer = co_await aio::to_thread(tracked);
    co_return answer;
  } catch (...) {
    aio::rethrow_if_cancelled();
    logging::get_logger().info("Not checking whether git tracks .gitignore: {}",
                               aio::error_message(std::current_exception()));
  }
  co_return false;
}

bool signed_in() {
  const AuthState& auth = get_state().auth;
  return auth.user_id && !auth.user_id->empty() && auth.firebase_id_token &&
         !auth.firebase_id_token->empty();
}

// The run after the input was taken away; returns early at a gate that stops it. Sets
// `gitignore_uncommitted` when it added a line to a .gitignore that git tracks.
aio::Awaitable<void> prepare(TerminalAppInterface& app, bool& gitignore_uncommitted) {
  const OptionalUserId user_id = get_state().auth.user_id;
  if (!signed_in()) {
    cout("\nYou must be logged in to execute /init command.", "red");
    co_return;
  }
  const BalanceCheck balance = co_await check_balance();
  if (balance != BalanceCheck::kEnough) {
    // An unreadable balance has had its own red line; it is no low balance.
    if (balance == BalanceCheck::kInsufficient) {
      cout("\nInsufficient balance, unable to continue.", "red");
      track_low_balance(user_id);
    }
    co_return;
  }
  if (!check_permissions()) co_return;
  // One set-up per project at a time; the lock goes with this run (or this program's death).
  const std::optional<ProjectLock> setup_lock =
      ProjectLock::try_take(get_project_state().project_root, std::string(SETUP_LOCK_FILE));
  if (!setup_lock) {
    cout(std::string("\n") + kSetupRunningElsewhere, "yellow");
    co_return;
  }
  // Until the set-up completes, the project does not count as initialised.
  const bool first_time = !is_initialised();
  if (first_time) mark_setup_started();
  config::config_seed();
  config::ignore_seed();
  config::load_project_config();
  if (add_git_entry()) {
    const bool tracked = co_await git_tracks_gitignore();
    gitignore_uncommitted = tracked;
  } else {
    // Without one, git still lists nothing of vilmep's folder: it holds a .gitignore of its own.
    keep_own_folder_out_of_git(get_project_state().project_root);
  }

  const json::Json& options = get_state().cli_options;
  if (options.is_object() && json::is_truthy(options.value("no_index", json::Json(false)))) {
    // Nothing is analysed, so there is nothing to review; the set-up stays to be done.
    cout("\nSkipping codebase indexing due to --no-index flag.", "yellow");
    if (first_time) {
      cout(
          "\nThe set-up is not complete without the index: it runs on the next start without "
          "--no-index.",
          "yellow");
    }
    co_return;
  }
  std::optional<std::vector<std::string>> files = co_await prompt_file_analysis();
  if (!files) {
    cout("\nInitialisation aborted by user.", "yellow");
    co_return;
  }
  get_project_state().project_files = *files;
  app.disable_input("Analysing codebase");
  const DigestReport report = co_await codebase_digest();
  if (report.summarised_nothing()) {
    // The red line above said why; the set-up stays to be done.
    cout("\nThe set-up is not complete: no file could be summarised. Run /init to try again.",
         "red");
    track_init_failure(user_id, report.failure_cause);
    co_return;
  }
  if (first_time) mark_setup_completed();
  if (report.complete()) {
    cout("\nCodebase initialised successfully!", "green");
  } else {
    cout("\nCodebase initialised; the files left unsummarised are tried again on the next run.",
         "yellow");
  }
  track_init_success(user_id);
}

}  // namespace

bool setup_running_elsewhere() {
  // Asking makes no file: a set-up that runs has made its lock file.
  return !ProjectLock::try_take(get_project_state().project_root, std::string(SETUP_LOCK_FILE),
                                LockFileMissing::kFree);
}

bool check_permissions() {
  const std::filesystem::path root = get_project_state().project_root;
  if (const std::optional<std::string> problem = own_files_problem(root)) {
    cout("\n" + *problem, "red");
    return false;
  }
  std::vector<std::string> report;
  if (!writable(root)) report.push_back("Project root directory is not writable: " + root.string());
  const std::filesystem::path hidden = root / VILMEP_DIR;
  if (std::filesystem::exists(hidden) && !writable(hidden)) {
    report.push_back("The " + std::string(VILMEP_DIR) +
                     " directory is not writable: " + hidden.string());
  }
  for (std::string_view name : {PROJECT_RC_FILE, PROJECT_IGNORE_FILE}) {
    const std::filesystem::path file = root / name;
    if (std::filesystem::exists(file) && !writable(file)) {
      report.push_back("The " + std::string(name) + " file is not writable: " + file.string());
    }
  }
  const std::filesystem::path db = root / SUMMARIES_DB;
  if (std::filesystem::exists(db) && !writable(db)) {
    report.push_back("The database file is not writable: " + db.string());
  }
  if (report.empty()) return true;
  cout("\nPermission errors detected:", "red");
  for (const auto& entry : report)
    cout("  - " + entry, "red");
  return false;
}

aio::Awaitable<void> index_bootstrap() {
  std::exception_ptr cancelled;
  bool gitignore_uncommitted = false;
  try {
    TerminalAppInterface& app = *get_state().tui;
    app.disable_input("Initialising codebase");
    co_await prepare(app, gitignore_uncommitted);
  } catch (const std::exception& e) {
    cout("\nError initialising codebase. " + text::strip_control_sequences(e.what()), "red");
    logging::get_logger().exception("Error during codebase initialisation: {}", e.what());
    track_init_failure(get_state().auth.user_id, e.what());
  } catch (...) {
    cancelled = std::current_exception();
  }
  // Said last, after the review and the analysis, where it stays on the screen.
  if (gitignore_uncommitted) {
    cout("\n.gitignore is tracked by git; the added line is not committed.", "yellow");
  }
  receive_command();
  if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace vilmep
