#include "vilmep/confinement/shell_runs.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <sys/utsname.h>

#include "base/aio/thread.hpp"
#include "base/files/files.hpp"
#include "base/git/git.hpp"
#include "base/log/logging.hpp"
#include "base/process/process.hpp"
#include "base/process/program_table.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/confinement/confined_notes.hpp"
#include "vilmep/confinement/confined_secrets.hpp"
#include "vilmep/confinement/confinement.hpp"
#include "vilmep/confinement/confinement_diagnosis.hpp"
#include "vilmep/confinement/goal_caches.hpp"
#include "vilmep/confinement/own_programs.hpp"
#include "vilmep/confinement/protected_files.hpp"
#include "vilmep/confinement/unconfined_runs.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/write_record/command_overlay.hpp"
#include "vilmep/write_record/git_held.hpp"
#include "vilmep/write_record/goal_writes.hpp"
#include "vilmep/write_record/kept_copies.hpp"
#include "vilmep/write_record/path_lines.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/project_writes.hpp"
#include "vilmep/write_record/write_report.hpp"

namespace vilmep {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnfinishedNotApplied =
    "The command did not finish: nothing it wrote was applied.";

// The goal the copies a command's report keeps belong to: its first checkpoint; "" before it has
// one.
std::string goal_group(const Issue& goal) {
  const auto locks = goal.checkpoint_locks.get();
  return locks.empty() ? std::string() : locks.begin()->first;
}

// Answers the files (relative to `root`) that the repository's git settings are read from.
std::vector<std::string> git_settings_files(const fs::path& root) {
  std::vector<std::string> files;
  git::WorkTreeSettings settings;
  try {
    settings = git::work_tree_settings(root);
  } catch (const git::NotARepositoryError&) {
    return files;
  } catch (const git::ExecutableError&) {
    return files;
  }
  const fs::path real_root = files::real_path(fs::absolute(root));
  for (const fs::path& file : settings.files) {
    const fs::path relative = file.lexically_normal().lexically_relative(real_root);
    if (relative.empty() || *relative.begin() == "..") continue;
    files.push_back(relative.string());
    // A link made at a folder on the way would lead git to a file the command wrote elsewhere.
    for (fs::path folder = relative.parent_path(); !folder.empty(); folder = folder.parent_path())
      files.push_back(folder.string());
  }
  return files;
}

// The paths of the project `root` a command's report may never change besides those
// write_report refuses by name: what a link at .git or .vilmeprc leads to inside the project, and
// the user's settings files when the project holds them.
std::map<std::string, std::string> refused_paths(const fs::path& root) {
  std::map<std::string, std::string> refused;
  fs::path real_root;
  try {
    real_root = files::real_path(fs::absolute(root));
  } catch (const std::exception&) {
    return refused;
  }
  const auto add = [&](const fs::path& path, const std::string& why) {
    try {
      const fs::path real = files::real_path(path);
      if (real != real_root && files::is_within(real, real_root))
        refused.emplace(real.lexically_relative(real_root).generic_string(), why);
    } catch (const std::exception&) {
      // Nothing there: nothing a command could change through it.
    }
  };
  for (std::string_view name : {std::string_view(".git"), PROJECT_RC_FILE}) {
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(root / name, ec)))
      add(root / name, "a link at " + std::string(name) + " leads to it");
  }
  // A repository's folder that the environment names is git's own folder, as .git is.
  for (const char* variable : {"GIT_DIR", "GIT_COMMON_DIR"}) {
    const char* named = std::getenv(variable);
    if (named != nullptr && named[0] != '\0')
      add(fs::absolute(named), fmt::format("the folder {} names, git's own", variable));
  }
  try {
    const fs::path home = files::home_directory();
    for (const std::string& name :
         {std::string(USER_SETTINGS_FILE), std::string(USER_SETTINGS_FILE) + ".bak"}) {
      add(home / name, "your settings file");
    }
  } catch (const std::runtime_error&) {
    // No home folder: no settings file of the user's.
  }
  return refused;
}

// Runs the confined command with the project seen through an overlay of its own, then applies
// what it wrote, unless it did not finish. `memory_filled`: whether its writes filled the layers
// in memory.
process::Result run_through_overlay(process::Options options, const fs::path& root,
                                    const OverlayPlan& plan, const process::Limits& limits,
                                    std::stop_token stop, const ApplyOptions& apply,
                                    AppliedReport& applied, bool& memory_filled) {
  CommandOverlay run = CommandOverlay::make(root, plan);
  options.confinement->overlay = run.overlay();
  const ProjectStats before = ProjectStats::since_now(run.root_fd(), run.run_fd());
  process::Result result = process::run(options, limits, std::move(stop));
  run.take_layers();
  memory_filled = run.memory_filled();
  if (result.timed_out || result.stopped) return result;
  applied = apply_write_report(run, before, apply);
  return result;
}

// A command that was not run: the person did not let it run as it would have (`why` says so).
ShellResult refused_run(std::string command, std::string why) {
  ShellResult refused;
  refused.command = std::move(command);
  refused.error = std::move(why);
  refused.refused = true;
  return refused;
}

// Runs the command `start` starts; `max_processes` is its confinement's bound (0: none). For a
// `confined` command (in a project folder that exists), what keeps it from starting is its
// confinement's failure: it was not run, and where that may pass (a full disk), what would let it
// run is said.
ShellResult run_blocking(std::string command, const std::function<process::Result()>& start,
                         const process::Limits& limits, unsigned max_processes = 0,
                         bool confined = false) {
  ShellResult result;
  result.command = std::move(command);
  const auto not_started = [&](const char* what, int error = 0) {
    if (!confined) {
      result.error = fmt::format("Failed to run command: {}", what);
      return;
    }
    result.error = fmt::format("{}its confinement could not be set up: {}", kNotRunPrefix, what);
    if (const std::string remedy = passing_failure_remedy(error); !remedy.empty())
      *result.error += "; " + remedy + ", and run it again";
    result.refused = true;
  };
  try {
    process::Result run = start();
    result.stdout_text = text::to_valid_utf8(run.out);
    result.stderr_text = text::to_valid_utf8(run.err);
    result.returncode = run.returncode;
    result.timed_out = run.timed_out;
    if (run.timed_out) {
      const double seconds = limits.timeout ? limits.timeout->count() / 1000.0 : 0.0;
      result.error = fmt::format("Command timed out after {:g} seconds", seconds);
    }
    if (run.over_process_bound) {
      result.error =
          fmt::format("Command stopped: it held more than {} processes at once", max_processes);
    }
    // bubblewrap's own complaint: the command never began.
    if (confined && run.returncode == 1 && run.out.empty() && run.err.starts_with("bwrap: ")) {
      not_started(text::strip(result.stderr_text).c_str());
      result.returncode.reset();
    }
  } catch (const process::SpawnError& e) {
    not_started(e.what(), e.code());
  } catch (const OwnFileError& e) {
    not_started(e.what());
  } catch (const std::system_error& e) {
    not_started(e.what(), e.code().value());
  }
  return result;
}

// Whether a command can run confined, with the project's own files the check found.
struct Checked {
  ConfinementCheck check;
  std::optional<std::vector<ProtectedFile>> own_files;
};

// A command a person approves runs unconfined in the environment own_programs.hpp gives it:
// without the PATH folders a confined command or the model may have written, and without the
// working folder on Python's module path.
void run_as_approved(process::Options& spawn) {
  ApprovedEnvironment approved = approved_run_environment();
  for (auto& entry : approved.set)
    spawn.env_set.push_back(std::move(entry));
  for (std::string& name : approved.unset)
    spawn.env_unset.push_back(std::move(name));
}

// Whose program runs: vilmep's own fixed ones (the clipboard, the upgrade) get the PATH of the
// folders vilmep trusts, so that what they start in turn is found there too.
enum class Runs { kCommand, kOwnProgram };

aio::Awaitable<ShellResult> run_argv(std::string command, std::vector<std::string> argv,
                                     ShellOptions options, Runs runs) {
  process::Options spawn{.argv = std::move(argv)};
  if (runs == Runs::kOwnProgram) spawn.env_set.emplace_back("PATH", process::trusted_path());
  std::shared_ptr<Issue> goal;
  std::filesystem::path root;
  ConfinementSettings confinement;
  std::uint64_t kept_max = kDefaultKeptBound;
  if (has_state()) {
    root = get_project_state().project_root;
    spawn.cwd = root.string();
    goal = get_workflow_state().issue;
    confinement = confinement_settings(get_state().user_settings);
    kept_max = kept_bound(get_state().user_settings);
  }
  bool confined = false;
  const bool approved_unconfined = !options.confined;
  if (approved_unconfined && runs == Runs::kCommand) run_as_approved(spawn);
  // vilmep's and git's own files for the project, found once for the check and the view.
  std::optional<std::vector<ProtectedFile>> own_files;
  if (options.confined) {
    auto check_here = [confinement, root] {
      Checked checked{.check = check_confinement(confinement)};
      if (root.empty() || checked.check.state != ConfinementState::kReady) return checked;
      checked.own_files = protected_files(root);
      checked.check = check_project_confinement(root, confinement, *checked.own_files);
      return checked;
    };
    Checked checked = co_await aio::to_thread(check_here);
    const ConfinementCheck& check = checked.check;
    own_files = std::move(checked.own_files);
    confined = check.state == ConfinementState::kReady;
    if (check.state == ConfinementState::kUnavailable) {
      std::optional<std::string> refusal = co_await ask_to_run_unconfined(command, check.reason);
      if (!refusal && runs == Runs::kCommand) run_as_approved(spawn);
      if (refusal) co_return refused_run(std::move(command), std::move(*refusal));
    }
  }
  // What the confined command sees. Where no overlay can be had at this moment (a full disk),
  // a command that may write does not run: the next one tries again.
  std::optional<ConfinementView> view;
  if (confined) {
    auto prepare = [root, confinement, own_files] {
      std::error_code ec;
      const fs::path work = root.empty() ? fs::current_path(ec) : root;
      return own_files ? confinement_view(work, confinement, *own_files)
                       : confinement_view(work, confinement);
    };
    view = co_await aio::to_thread(prepare);
    const std::string& passing = view->overlay_plan.passing_problem;
    if (options.apply_writes && !passing.empty()) {
      ShellResult not_run = refused_run(
          std::move(command),
          fmt::format("{}no overlay could be had over the project at this moment ({}); the next "
                      "command tries again.",
                      kNotRunPrefix, text::strip_control_sequences(passing)));
      // The project's own steps say so where they report the command; the model's, here.
      if (options.origin == CommandOrigin::kModel && has_state())
        cout("\n" + *not_run.error, "yellow");
      co_return not_run;
    }
  }
  process::Limits limits{.timeout = options.timeout};
  // A cancelled await stops the worker's run, which kills the command's process tree.
  auto run = [command = std::move(command), spawn = std::move(spawn), limits, goal, root, kept_max,
              origin = options.origin, configured = options.configured,
              apply_writes = options.apply_writes, confined, confinement,
              view = std::move(view)](std::stop_token stop) mutable {
    std::error_code ec;
    const fs::path work = root.empty() ? fs::current_path(ec) : root;
    // A step that only reads sees the project read-only: nothing to record; so does every
    // confined command where no overlay can be had over the project. An unconfined one writes it
    // directly: what it wrote is told by a look before and after.
    ProjectView seen = ProjectView::kOverlay;
    if (confined && !apply_writes) {
      seen = ProjectView::kReadOnly;
    } else if (confined && !view->overlay_plan.problem.empty()) {
      seen = ProjectView::kNoOverlay;
    }
    const bool read_only = seen != ProjectView::kOverlay;
    BeforeCommand before;
    if (goal && !read_only) before = look_before_command(*goal, root, stop, /*snapshot=*/!confined);
    if (!confined) {
      ShellResult result = run_blocking(
          std::move(command), [&] { return process::run(spawn, limits, stop); }, limits);
      if (goal) note_command_writes(*goal, root, before, origin, stop);
      return result;
    }
    spawn.confinement = std::move(view->confinement);
    spawn.clear_env = true;
    spawn.env_set = confined_environment(confinement, origin == CommandOrigin::kModel
                                                          ? EnvironmentFor::kModel
                                                          : EnvironmentFor::kProject);
    // The network setting is for the project's own commands, never the model's.
    if (origin == CommandOrigin::kModel) spawn.confinement->network = process::Network::kNone;
    if (read_only) {
      keep_project_read_only(*spawn.confinement);
      if (!spawn.cwd) spawn.cwd = work.string();
    }
    const unsigned bound = spawn.confinement->max_processes;
    // The home's caches are looked at once a goal; a command outside any goal alone.
    std::optional<KeptCaches> caches;
    std::optional<GoalCachesVisit> visit;
    if (!view->own_home.empty()) {
      const std::string group = goal ? goal_group(*goal) : std::string();
      visit.emplace(view->own_home, group);
      if (group.empty()) caches = KeptCaches::look(view->own_home);
    }
    ShellResult result;
    // Where its writes filled the memory that holds them, why it found no room.
    std::optional<std::string> memory_cause;
    if (read_only) {
      result = run_blocking(
          std::move(command), [&] { return process::run(spawn, limits, stop); }, limits, bound,
          /*confined=*/fs::is_directory(work, ec));
    } else {
      ApplyOptions apply{
          .refused_paths = refused_paths(work),
          .refused_files = refused_files(view->own_files, work),
          .git_settings_files = [work] { return git_settings_files(work); },
          .git_held =
              [work](const std::vector<std::string>& paths) { return git_held(work, paths); },
          .kept_bound = kept_max};
      std::vector<UnseenChange> unseen;
      if (goal) {
        apply.made_by_goal = made_by_goal(*goal);
        apply.ignored_at_start = ignored_at_goal_start(*goal);
        apply.existed_at_goal_start = existed_at_goal_start(*goal);
        if (goal->before_applying_report) {
          apply.before_applying = [&unseen, &before, work, tell = goal->before_applying_report](
                                      const std::vector<PendingWrite>& pending) {
            note_modes_before(before, work, pending);
            unseen = tell(pending);
          };
        }
        apply.kept_group = goal_group(*goal);
      }
      AppliedReport applied;
      bool memory_filled = false;
      result = run_blocking(
          std::move(command),
          [&] {
            return run_through_overlay(spawn, work, view->overlay_plan, limits, stop, apply,
                                       applied, memory_filled);
          },
          limits, bound, /*confined=*/fs::is_directory(work, ec));
      memory_cause = memory_bound_cause(result.stdout_text + "\n" + result.stderr_text,
                                        memory_filled, view->overlay_plan.memory_bytes);
      if (goal && goal->after_applying_report) {
        std::vector<std::string> paths;
        for (const WorkTreeChange& change : applied.applied)
          paths.push_back(change.path);
        goal->after_applying_report(paths);
      }
      if (goal) note_report_writes(*goal, work, before, applied.applied, origin);
      result.not_applied =
          result.timed_out ? std::string(kUnfinishedNotApplied) : describe_unapplied(applied);
      result.replaced_unseen = describe_replaced_unseen(unseen, applied.applied);
      for (const WorkTreeChange& change : applied.applied) {
        result.changed_files.push_back(change.path);
        if (change.kind == ChangeKind::kDeleted) result.removed_files.push_back(change.path);
      }
      note_project_writes(result.changed_files);
      if (memory_cause) {
        result.not_applied += (result.not_applied.empty() ? "" : "\n") +
                              ("The command found no room left: " + *memory_cause + ".");
      }
    }
    if (visit) {
      for (const std::string& note :
           {caches_note(visit->removed_whole(), CachesChangedBy::kStoppedGoal),
            caches_note(visit->removed(), CachesChangedBy::kEarlierGoal)}) {
        if (!note.empty()) result.not_applied += (result.not_applied.empty() ? "" : "\n") + note;
      }
    }
    if (caches) {
      if (std::string note = caches_note(caches->undo_changes(), CachesChangedBy::kThisCommand);
          !note.empty())
        result.not_applied += (result.not_applied.empty() ? "" : "\n") + note;
    }
    const bool folders_renamed =
        process::overlay_redirects_folders() && (!view || view->overlay_plan.redirect_folders);
    if (std::string note =
            confined_note(seen, result.stdout_text, result.stderr_text, folders_renamed);
        !note.empty())
      result.not_applied += (result.not_applied.empty() ? "" : "\n") + note;
    if (seen != ProjectView::kReadOnly) {
      if (std::string note =
              read_only_parts_note(view->overlay_plan, result.stdout_text, result.stderr_text);
          !note.empty())
        result.not_applied += (result.not_applied.empty() ? "" : "\n") + note;
    }
    if (configured && !result.error && result.returncode.value_or(0) != 0) {
      // Judged with the project as the command's own, read-only or not: no setting lets a
      // command write the project but through its overlay.
      process::Confinement judged = *spawn.confinement;
      if (read_only) judged.work_folder = work.string();
      result.withheld = withheld_cause(result.stdout_text + "\n" + result.stderr_text, judged,
                                       spawn.cwd.value_or(root.string()));
      if (memory_cause)
        result.withheld =
            result.withheld ? *result.withheld + "; and " + *memory_cause : *memory_cause;
      if (seen == ProjectView::kNoOverlay) {
        if (std::string cause =
                read_only_project_cause(view->overlay_plan, result.stdout_text, result.stderr_text);
            !cause.empty())
          result.withheld = result.withheld ? cause + "; and " + *result.withheld : cause;
      }
    }
    return result;
  };
  ShellResult result = co_await aio::to_thread(run);
  if (!result.not_applied.empty() && has_state()) cout("\n" + result.not_applied, "yellow");
  if (!result.replaced_unseen.empty() && has_state()) cout("\n" + result.replaced_unseen, "yellow");
  co_return result;
}

}  // namespace

json::Json ShellResult::to_json() const {
  json::Json j = json::Json::object();
  j["command"] = command;
  j["stdout"] = stdout_text;
  j["stderr"] = stderr_text;
  j["returncode"] = returncode ? json::Json(*returncode) : json::Json(nullptr);
  j["error"] = error ? json::Json(*error) : json::Json(nullptr);
  j["timed_out"] = timed_out;
  if (!removed_files.empty())
    j["removed"] = "The command removed these files:" + listed_lines(removed_files);
  if (!not_applied.empty()) j["not_applied"] = not_applied;
  if (!replaced_unseen.empty()) j["replaced_unseen"] = replaced_unseen;
  return j;
}

std::vector<std::string> configured_shell_argv(std::string_view command) {
  const std::optional<std::string> bash = process::find_program("bash");
  if (!bash) return process::shell_argv(command);
  return {*bash, "-o", "pipefail", "-c", std::string(command)};
}

aio::Awaitable<ShellResult> run_shell_command(std::string command, ShellOptions options) {
  std::vector<std::string> argv =
      options.configured ? configured_shell_argv(command) : process::shell_argv(command);
  co_return co_await run_argv(std::move(command), std::move(argv), options, Runs::kCommand);
}

aio::Awaitable<ShellResult> run_command(std::vector<std::string> argv, ShellOptions options) {
  std::string command;
  for (const std::string& word : argv)
    command += (command.empty() ? "" : " ") + word;
  options.confined = false;
  co_return co_await run_argv(std::move(command), std::move(argv), options, Runs::kOwnProgram);
}

std::string canonicalize_command(std::string_view command) {
  const std::string trimmed = text::strip(command);
  std::string out;
  char quote = 0;
  bool pending_blank = false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (quote == 0 && (c == ' ' || c == '\t')) {
      pending_blank = true;
      continue;
    }
    if (pending_blank) {
      out += ' ';
      pending_blank = false;
    }
    out += c;
    if (c == '\\' && quote != '\'' && i + 1 < trimmed.size()) {
      out += trimmed[++i];
      continue;
    }
    if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return quote == 0 ? out : trimmed;
}

Environment detect_environment() {
  utsname info{};
  std::string os = ::uname(&info) == 0 ? info.sysname : "Unknown";
  return {std::move(os), "/bin/sh"};
}

}  // namespace vilmep
