// The epic step: the epic split into goals, shown and accepted at once (full-auto) or reviewed
// until the user accepts a set, then the directives for every goal, the workflow's epic map and
// the goals file.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"

#include "vilmep/goal_pipeline/epic_screen.hpp"
#include "vilmep/goal_pipeline/goal_runners.hpp"
#include "vilmep/goal_pipeline/runner_support.hpp"
#include "vilmep/goals/epic_goals_file.hpp"
#include "vilmep/goals/epic_planner.hpp"
#include "vilmep/goals/issue_builder.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::goal_pipeline {
namespace {

json::Json& epic_map() {
  std::optional<json::Json>& epic = get_workflow_state().epic;
  if (!epic || !epic->is_object()) epic = json::Json::object();
  return *epic;
}

aio::Awaitable<json::Json> regenerate_after_epic_edit() {
  std::string edited = co_await edit_goal_text("epic");
  epic_map()["text"] = std::move(edited);
  co_await run_file_picker();
  app().disable_input("Updating the goals");
  json::Json goal_set = co_await epic_planner();
  display_epic_goals(goal_set);
  co_return goal_set;
}

aio::Awaitable<json::Json> regenerate_after_epic_feedback(json::Json goal_set) {
  std::string feedback = co_await get_feedback(
      "\nPlease provide feedback on the generated goals (Ctrl+S/Ctrl+Enter to submit):");
  app().disable_input("Updating the goals");
  json::Json previous_goals = get_epic_value(goal_set, "goals", json::Json::array());
  json::Json revised = co_await epic_planner(std::move(previous_goals), std::move(feedback));
  display_epic_goals(revised);
  co_return revised;
}

aio::Awaitable<json::Json> review_epic_goals(json::Json goal_set) {
  while (true) {
    const std::string choice = co_await get_epic_choice();
    if (choice == "y") co_return goal_set;
    if (choice == "e") {
      goal_set = co_await regenerate_after_epic_edit();
    } else if (choice == "f") {
      goal_set = co_await regenerate_after_epic_feedback(goal_set);
    } else {
      cout("\nInvalid input. Please enter 'Y', 'E' or 'F'.", "red");
    }
  }
}

// The directive tokens of the user's answer, as typed and in order; words are dropped.
aio::Awaitable<std::vector<std::string>> get_goal_directives() {
  cout("\nEnter directives to apply to every goal (e.g. #commit):");
  const std::string answer = co_await ask_for_text(
      InputMode::WAITING_FOR_TEXT, "Enter goal directives (Ctrl+S/Ctrl+Enter to submit)");
  co_return parse_user_input(answer).directives;
}

// The epic text of the goals file: the epic map's text, else the clarified epic, else the epic
// as typed (without its directives).
std::string chosen_epic_text(const json::Json& epic, const Issue& issue) {
  const json::Json text = get_epic_value(epic, "text", "");
  if (text.is_string() && !text.get<std::string>().empty()) return text.get<std::string>();
  return issue.current_goal_text();
}

}  // namespace

aio::Awaitable<void> run_epic_planner(bool auto_accept) {
  app().disable_input("Working on the epic");
  json::Json goal_set = co_await epic_planner();
  display_epic_goals(goal_set);
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  std::vector<std::string> goal_directives;
  if (auto_accept) {
    cout("\nEpic goals auto-accepted in #full-auto mode.", "yellow");
    goal_directives = issue->directives;
  } else {
    goal_set = co_await review_epic_goals(std::move(goal_set));
    goal_directives = co_await get_goal_directives();
  }

  json::Json& epic = epic_map();
  epic["goals"] =
      goal_set.is_object() ? goal_set.value("goals", json::Json::array()) : json::Json::array();
  epic["slug"] = goal_set.is_object() ? goal_set.value("slug", json::Json("epic-goals"))
                                      : json::Json("epic-goals");
  const std::string epic_text = chosen_epic_text(epic, *issue);
  epic["text"] = epic_text;
  const std::filesystem::path file =
      write_epic_goals(goal_set, epic_text, issue->directives, std::move(goal_directives));
  epic_map()["file"] = file.string();
  get_workflow_state().input_mode = InputMode::COMMAND;
}

}  // namespace vilmep::goal_pipeline
