/*
 * Loads a goals file by name and runs the sequencer over it, using two nested tasks.
 * goals_file_cmd starts load_and_run as the outer task, which reads the file on a worker thread,
 * turns away files with nothing to do and starts the runner as the inner one. The runner's handle
 * travels back through a shared cell, so that goals_file_cmd can release both workflow fields once
 * the outer task has ended.
 */
#include "vilmep/command_handlers/goals_file_cmd.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/log/logging.hpp"

#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/command_handlers/goal_iteration.hpp"
#include "vilmep/command_handlers/services.hpp"
#include "vilmep/env.hpp"
#include "vilmep/goals/goals_file_reader.hpp"
#include "vilmep/session/background_tasks.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/named_file.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

namespace {

namespace fs = std::filesystem;

logging::Logger& goals_file_cmd_log() {
  return logging::get_logger("vilmep.command_handlers.goals_file_cmd");
}

// Whether the last component, leading dots aside, holds a ".".
bool has_extension(std::string_view path_text) {
  const auto last_separator = path_text.find_last_of("/\\");
  std::string_view name =
      last_separator == std::string_view::npos ? path_text : path_text.substr(last_separator + 1);
  // For an empty name or one made only of dots the search returns npos; the min with the size then
  // removes the whole name instead of running past its end.
  name.remove_prefix(std::min(name.find_first_not_of('.'), name.size()));
  return name.find('.') != std::string_view::npos;
}

bool is_missing_file(const std::system_error& e) {
  return e.code() == std::errc::no_such_file_or_directory;
}

json::Json load_and_validate_goals(const fs::path& file_path) {
  json::Json goal_set = goals_file_reader(file_path);
  validate_goal_set(goal_set);
  return goal_set;
}

void report_load_error(const std::string& message) {
  cout("\n" + message, "red");
}

struct LoadedGoals {
  fs::path file;
  json::Json goal_set;
};

// Steps between the load and the closing: reading the file, the two notices and the runner.
aio::Awaitable<void> load_and_run(CommandContext context, std::vector<std::string> params,
                                  std::shared_ptr<aio::Task<>> runner) {
  SessionStore& session = context.session;
  try {
    if (params.size() != 1) {
      cout(
          "\nError: /load-goals requires one filename or filepath. " + command_usage("/load-goals"),
          "red");
      co_return;
    }
    const std::string path_text = params.front();
    const fs::path root = session.project.project_root;
    // Captures copies, because it runs on a worker thread. The pair is repacked as LoadedGoals,
    // which can be default-built before the try block and assigned inside it.
    auto load = [path_text, root] {
      auto [file, goal_set] = load_goal_file(path_text, root);
      return LoadedGoals{std::move(file), std::move(goal_set)};
    };
    LoadedGoals loaded;
    std::string load_error;
    try {
      loaded = co_await aio::to_thread(load);
    } catch (const GoalValidationError& e) {
      load_error = "Invalid goal file: " + std::string(e.what());
      if (e.line()) load_error += " (line " + std::to_string(*e.line()) + ")";
    } catch (const std::exception& e) {
      load_error = "Unable to load goals: " + std::string(e.what());
    }
    if (!load_error.empty()) {
      report_load_error(load_error);
      co_return;
    }
    const json::Json& goals = loaded.goal_set["goals"];
    // Has to come before the completeness test: all_of is true for an empty range, so an empty
    // list would be reported as finished.
    if (goals.empty()) {
      cout("\nNo goals found in the file", "yellow");
      co_return;
    }
    // A goal without a "complete" entry counts as open, so one such goal among finished ones is
    // enough to start the runner.
    const bool all_complete = std::all_of(
        goals.begin(), goals.end(), [](const json::Json& g) { return g.value("complete", false); });
    if (all_complete) {
      cout("\nNo incomplete goals remain in '" + path_text + "'.", "yellow");
      co_return;
    }
    // `goals` refers into the object moved here and must not be used from this point on.
    auto goal_set = std::make_shared<json::Json>(std::move(loaded.goal_set));
    *runner = background_task(run_goals(context.services.goal_sequencer, goal_set, loaded.file),
                              "loaded goals");
    session.workflow.current_goals_iteration_task = *runner;
    const aio::Task<> running = *runner;
    co_await running;
  } catch (const aio::Cancelled&) {
    goals_file_cmd_log().debug("Loaded goal iteration was cancelled by the user.");
  } catch (const std::exception& e) {
    cout(std::string("\nAn error occurred during loaded goal iteration: ") + e.what(), "red");
    goals_file_cmd_log().exception("Unexpected error during loaded goal iteration");
  }
}

}  // namespace

fs::path resolve_goal_file(std::string_view path_text, const fs::path& root) {
  // Any separator switches off the hidden directory: "plan.md" is looked up there, but "./plan.md"
  // directly below the root. A backslash counts on every platform.
  const bool bare_name = path_text.find_first_of("/\\") == std::string_view::npos;
  return resolve_inside_project(path_text, bare_name ? fs::path(VILMEP_DIR) : fs::path(), root);
}

std::pair<fs::path, json::Json> load_goal_file(std::string_view path_text, const fs::path& root) {
  try {
    fs::path file = resolve_goal_file(path_text, root);
    json::Json goal_set = load_and_validate_goals(file);
    return {std::move(file), std::move(goal_set)};
  } catch (const std::system_error& e) {
    // Only a missing file whose name has no extension is retried: "plan" goes on to "plan.md",
    // while a missing "plan.txt" or a permission error is thrown on.
    if (!is_missing_file(e) || has_extension(path_text)) throw;
  }
  // The retry stands outside the try block, so its own error reaches the caller and concerns the
  // name with ".md".
  const std::string with_extension = std::string(path_text) + ".md";
  fs::path file = resolve_goal_file(with_extension, root);
  json::Json goal_set = load_and_validate_goals(file);
  return {std::move(file), std::move(goal_set)};
}

aio::Awaitable<void> goals_file_cmd(CommandContext context, std::vector<std::string> params) {
  SessionStore& session = context.session;
  if (TerminalAppInterface* app = session.tui) app->disable_input("Loading goals");
  WorkflowState& workflow = session.workflow;
  // Shared with load_and_run, which fills it once the runner starts. If it ends earlier the cell
  // stays empty and release_iteration_task does nothing.
  auto runner = std::make_shared<aio::Task<>>();
  const aio::Task<> load =
      background_task(load_and_run(context, std::move(params), runner), "load goals");
  workflow.current_goals_file_reader_task = load;
  try {
    co_await load;
  } catch (const aio::Cancelled&) {
    goals_file_cmd_log().debug("Loaded goal iteration was cancelled by the user.");
  }
  // Another command may have stored its own task here during the wait; that one must stay.
  if (workflow.current_goals_file_reader_task == load)
    workflow.current_goals_file_reader_task = aio::Task<>();
  release_iteration_task(workflow, *runner);
  receive_command();
}

}  // namespace vilmep::command_handlers
