#include "vilmep/goals/goal_sequencer.hpp"

#include <stdexcept>
#include <utility>

#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/env.hpp"
#include "vilmep/goals/epic_digest.hpp"
#include "vilmep/goals/goals_file_reader.hpp"
#include "vilmep/session/console_output.hpp"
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

// Runs the goal at `index` of the set's "goals"; answers whether it succeeded.
aio::Awaitable<bool> execute_goal(const GoalSequencerServices& services,
                                  std::shared_ptr<json::Json> goal_set, std::size_t index,
                                  std::optional<std::string> epic_text) {
  const auto run_goal = services.goal_pipeline;
  if (!run_goal) throw std::runtime_error("the goal workflow is not available");
  const std::string goal_text = goal_set->at("goals").at(index).at("text").get<std::string>();
  aio::Awaitable<void> workflow = run_goal(goal_text, std::move(epic_text));
  co_await std::move(workflow);
  if (get_workflow_state().goal_status != GoalStatus::SUCCESS) {
    cout("Failed to complete goal: " + goal_text, "red");
    co_return false;
  }
  goal_set->at("goals").at(index)["complete"] = true;
  co_return true;
}

aio::Awaitable<EpicIterationStatus> run_goals(GoalSequencerServices services,
                                              std::shared_ptr<json::Json> goal_set,
                                              std::optional<std::filesystem::path> filename,
                                              std::optional<std::string> epic_text) {
  const std::vector<std::size_t> open = get_incomplete_goals(*goal_set);
  if (open.empty()) co_return EpicIterationStatus::SUCCESS;
  const std::optional<std::string> run_epic_text = co_await select_epic_text(std::move(epic_text));
  for (const std::size_t index : open) {
    const bool succeeded = co_await execute_goal(services, goal_set, index, run_epic_text);
    if (!succeeded) co_return EpicIterationStatus::FAILED;
    if (filename) update_completion_file(*filename, get_completed_goal_ordinals(*goal_set));
  }
  co_return EpicIterationStatus::SUCCESS;
}

}  // namespace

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
  const EpicIterationStatus status = co_await run_goals(std::move(services), std::move(goal_set),
                                                        std::move(filename), std::move(epic_text));
  co_return status;
}

}  // namespace vilmep
