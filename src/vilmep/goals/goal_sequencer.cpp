#include "vilmep/goals/goal_sequencer.hpp"

#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/crypto/digest.hpp"
#include "base/shellwords/shellwords.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/env.hpp"
#include "vilmep/goals/epic_digest.hpp"
#include "vilmep/goals/goals_file_reader.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/project_lock.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

// The positions of the open goals (`complete` missing or false) in the set's "goals" list.
std::vector<std::size_t> get_incomplete_goals(const json::Json& goal_set) {
  std::vector<std::size_t> open;
  const auto goals = goal_set.find("goals");
  if (goals == goal_set.end()) return open;
  for (std::size_t i = 0; i < goals->size(); ++i) {
    if ((*goals)[i].value("complete", json::Json(false)) != true) open.push_back(i);
  }
  return open;
}

aio::Awaitable<std::optional<std::string>> select_epic_text(std::optional<std::string> epic_text) {
  if (!epic_text) co_return std::nullopt;
  if (text::cp_length(*epic_text) <= static_cast<std::size_t>(MAX_EPIC_LENGTH)) {
    co_return epic_text;
  }
  std::string summary = co_await epic_digest(std::move(*epic_text));
  co_return summary;
}

// Runs the goal `goal_text`; answers whether it succeeded.
aio::Awaitable<bool> run_goal_text(const GoalSequencerServices& services, std::string goal_text,
                                   std::optional<std::string> epic_text) {
  const auto run_goal = services.goal_pipeline;
  if (!run_goal) throw std::runtime_error("the goal workflow is not available");
  aio::Awaitable<void> workflow = run_goal(goal_text, std::move(epic_text));
  co_await std::move(workflow);
  const std::optional<GoalStatus> status = get_workflow_state().goal_status;
  if (status == GoalStatus::SUCCESS) co_return true;
  // A failed goal's own red line gave its cause: a second failure line would only repeat it.
  if (status != GoalStatus::FAILURE) cout("Failed to complete goal: " + goal_text, "red");
  co_return false;
}

// "The next goal was not run." or "The next <n> goals were not run."; "" when none is left.
std::string goals_not_run(std::size_t left) {
  if (left == 0) return {};
  if (left == 1) return "The next goal was not run.";
  return "The next " + std::to_string(left) + " goals were not run.";
}

// The goals file as /load-goals takes it: its name in the program's folder, else its path from
// the project root, quoted as the command line reads quotes when it holds other characters.
std::string load_goals_argument(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path root =
      std::filesystem::weakly_canonical(get_project_state().project_root, ec);
  const std::filesystem::path relative =
      std::filesystem::weakly_canonical(file, ec).lexically_relative(root);
  std::string name = relative.generic_string();
  if (name.empty() || name.starts_with("..")) {
    name = file.string();
  } else if (relative.parent_path() == std::filesystem::path(VILMEP_DIR)) {
    name = relative.filename().string();
  } else if (!relative.has_parent_path()) {
    name = "./" + name;
  }
  return shellwords::quote(name);
}

// After a goal that did not succeed: which goals were not run, and how to go on.
void report_stopped_run(std::size_t left, const std::optional<std::filesystem::path>& filename) {
  std::string line = goals_not_run(left);
  if (filename) {
    if (!line.empty()) line += " ";
    line += "Fix the cause, then run /load-goals " + load_goals_argument(*filename) +
            " again: goals ticked complete are skipped.";
  }
  if (!line.empty()) cout("\n" + text::strip_control_sequences(line), "yellow");
}

// Runs the goal at `index` of the set's "goals"; answers whether it succeeded.
aio::Awaitable<bool> execute_goal(const GoalSequencerServices& services,
                                  std::shared_ptr<json::Json> goal_set, std::size_t index,
                                  std::optional<std::string> epic_text) {
  const std::string goal_text = goal_set->at("goals").at(index).at("text").get<std::string>();
  const bool succeeded = co_await run_goal_text(services, goal_text, std::move(epic_text));
  if (succeeded) goal_set->at("goals").at(index)["complete"] = true;
  co_return succeeded;
}

// The goals of a set kept in memory only, by their positions.
aio::Awaitable<EpicIterationStatus> run_goals(GoalSequencerServices services,
                                              std::shared_ptr<json::Json> goal_set,
                                              std::optional<std::string> epic_text) {
  const std::vector<std::size_t> open = get_incomplete_goals(*goal_set);
  if (open.empty()) co_return EpicIterationStatus::SUCCESS;
  const std::optional<std::string> run_epic_text = co_await select_epic_text(std::move(epic_text));
  for (std::size_t i = 0; i < open.size(); ++i) {
    const bool succeeded = co_await execute_goal(services, goal_set, open[i], run_epic_text);
    if (!succeeded) {
      report_stopped_run(open.size() - i - 1, std::nullopt);
      co_return EpicIterationStatus::FAILED;
    }
  }
  co_return EpicIterationStatus::SUCCESS;
}

// The texts of the goals still to run in `current` (the file as it is now), the next first: its
// open goals, passing over, for each text, as many open goals as `unticked` counts (goals of that
// text that ran in this run but whose tick could not be written).
std::vector<std::string> goals_to_run(const json::Json& current,
                                      const std::map<std::string, int>& unticked) {
  std::map<std::string, int> passed;
  std::vector<std::string> texts;
  for (const json::Json& goal : current.at("goals")) {
    if (goal.at("complete") == true) continue;
    const std::string& text = goal.at("text").get_ref<const std::string&>();
    const auto skip = unticked.find(text);
    if (skip != unticked.end() && passed[text]++ < skip->second) continue;
    texts.push_back(text);
  }
  return texts;
}

// Marks the first open goal of the caller's set that has `text` complete.
void mark_complete(json::Json& goal_set, const std::string& text) {
  for (json::Json& goal : goal_set.at("goals")) {
    if (goal.value("complete", json::Json(false)) != true && goal.value("text", "") == text) {
      goal["complete"] = true;
      return;
    }
  }
}

// The goals of a goals file: the file is read again before each goal, so that what the user
// changed meanwhile counts (a goal ticked by hand is passed over, one added is run), and a
// finished goal is ticked by its text wherever it now stands.
aio::Awaitable<EpicIterationStatus> run_file_goals(GoalSequencerServices services,
                                                   std::shared_ptr<json::Json> goal_set,
                                                   std::filesystem::path filename,
                                                   std::optional<std::string> epic_text) {
  std::map<std::string, int> unticked;
  std::optional<std::optional<std::string>> run_epic_text;
  while (true) {
    json::Json current;
    std::optional<std::string> unreadable;
    try {
      const auto read = [filename] { return goals_file_reader(filename); };
      current = co_await aio::to_thread(read);
    } catch (const aio::Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      unreadable = e.what();
    }
    if (unreadable) {
      cout("\nThe goals file " + filename.string() + " can no longer be read (" + *unreadable +
               "); the remaining goals are not run.",
           "red");
      co_return EpicIterationStatus::FAILED;
    }
    const std::vector<std::string> to_run = goals_to_run(current, unticked);
    if (to_run.empty()) co_return EpicIterationStatus::SUCCESS;
    const std::string& text = to_run.front();
    if (!run_epic_text) run_epic_text = co_await select_epic_text(epic_text);
    const bool succeeded = co_await run_goal_text(services, text, *run_epic_text);
    if (!succeeded) {
      report_stopped_run(to_run.size() - 1, filename);
      co_return EpicIterationStatus::FAILED;
    }
    mark_complete(*goal_set, text);
    const auto tick = [filename, text] { return tick_goal_by_text(filename, text); };
    const bool ticked = co_await aio::to_thread(tick);
    if (!ticked) ++unticked[text];
  }
}

}  // namespace

std::string goals_run_lock_path(const std::filesystem::path& filename) {
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(filename, ec);
  const std::string key = crypto::sha256_hex((ec ? filename : resolved).string()).substr(0, 16);
  return std::string(VILMEP_DIR) + "/goals-" + key + ".lock";
}

std::optional<std::string> get_epic_text(const json::Json& goal_set) {
  if (!goal_set.is_object()) return std::nullopt;
  for (const char* key : {"text", "epic"}) {
    const auto it = goal_set.find(key);
    if (it == goal_set.end() || !it->is_string()) continue;
    const std::string& value = it->get_ref<const std::string&>();
    if (!text::strip(value).empty()) return value;
  }
  return std::nullopt;
}

aio::Awaitable<EpicIterationStatus> goal_sequencer(GoalSequencerServices services,
                                                   std::shared_ptr<json::Json> goal_set,
                                                   std::optional<std::filesystem::path> filename) {
  if (!goal_set) throw GoalValidationError("the loaded result must be a dictionary");
  validate_goal_set(*goal_set);
  std::optional<std::string> epic_text = get_epic_text(*goal_set);
  if (!filename) {
    const EpicIterationStatus status =
        co_await run_goals(std::move(services), std::move(goal_set), std::move(epic_text));
    co_return status;
  }
  // One run of a goals file at a time: the lock goes with this run (or this program's death).
  const std::optional<ProjectLock> lock =
      ProjectLock::try_take(get_project_state().project_root, goals_run_lock_path(*filename));
  if (!lock) {
    cout("\nThe goals file " + filename->string() +
             " is being run by another Vilmep; it is not run twice.",
         "yellow");
    co_return EpicIterationStatus::STOPPED;
  }
  const EpicIterationStatus status = co_await run_file_goals(
      std::move(services), std::move(goal_set), std::move(*filename), std::move(epic_text));
  co_return status;
}

}  // namespace vilmep
