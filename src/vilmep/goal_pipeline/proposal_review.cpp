// The plan step of a goal: the proposed plan shown and saved, then accepted at once (full-auto)
// or reviewed until the user accepts one, regenerating after a goal edit or feedback.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/log/logging.hpp"

#include "vilmep/goal_pipeline/goal_runners.hpp"
#include "vilmep/goal_pipeline/runner_support.hpp"
#include "vilmep/goals/solution_planner.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/project_notes.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::goal_pipeline {
namespace {

// The letters shown here must agree with the keys that run_solution_planner passes to get_choice
// and compares. The array size is fixed at 6, so adding a line means changing it too.
constexpr std::array<MenuLine, 6> kProposalMenu = {{
    {"\nDo you accept the proposal?", "default"},
    {"  (Y) Proceed with writing code", "green"},
    {"  (G) Edit the goal and regenerate", "yellow"},
    {"  (P) Feedback on proposal and regenerate", "yellow"},
    {"      (If they conflict, goal overrides feedback)", "white"},
    {"\nCtrl+R to reset.", "white"},
}};

constexpr const char* kFeedbackPrompt =
    "\nPlease provide feedback on the proposed implementation plan. If your feedback contradicts "
    "the goal, the goal takes priority. (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):";

// The plan's estimate in hours; none when it has none.
std::optional<std::int64_t> plan_dev_time(const json::Json& plan) {
  const auto it = plan.find("dev_time");
  // A value that is not a JSON number, such as the string "3", counts as no estimate.
  if (it == plan.end() || !it->is_number()) return std::nullopt;
  // Fractions are cut towards zero: 2.75 gives 2 and 0.5 gives 0, which is still an estimate and
  // not the same as none.
  return it->is_number_integer() ? it->get<std::int64_t>()
                                 : static_cast<std::int64_t>(it->get<double>());
}

// Builds on the whole hours of plan_dev_time, so an estimate of 2.75 reaches the planner as 2.0.
std::optional<double> plan_hours(const json::Json& plan) {
  const std::optional<std::int64_t> hours = plan_dev_time(plan);
  if (!hours) return std::nullopt;
  return static_cast<double>(*hours);
}

// A key the plan lacks yields an empty list, so callers need no check of their own.
std::vector<std::string> plan_files(const json::Json& plan, const char* key) {
  return plan.value(key, std::vector<std::string>{});
}

// Shows the plan under `heading` between two rules and keeps its text as the last proposal.
void display_plan(const json::Json& plan, std::string_view heading, std::string_view style) {
  cout(heading, style);
  // The text is required here: a plan without it throws after the heading is printed and before
  // anything is saved. Since each new plan is shown before it can be accepted, accept_proposal
  // does not meet such a plan.
  const std::string text = plan.at("text").get<std::string>();
  cout(framed(text), "markdown");
  save_last_proposal(text);
}

// Copies the plan into the current goal record. A missing estimate becomes 0 inside the Proposal
// but stays empty in issue.dev_time, so code that must tell "none" from "zero hours" has to read
// the latter.
void accept_proposal(const json::Json& plan) {
  Issue& issue = *get_workflow_state().issue;
  issue.proposal = Proposal{plan.value("text", std::string()), plan_dev_time(plan).value_or(0),
                            plan_files(plan, "modify_files"), plan_files(plan, "context_files"),
                            plan_files(plan, "remove_files")};
  issue.dev_time = plan_dev_time(plan);
  // Starts from the files the goal already has, so accepting a plan adds to the selection. With
  // files {a}, modify {b}, context {c} and remove {a}, filter_selections receives a, b, c, a;
  // repeats are not dropped in this loop.
  std::vector<std::string> files = issue.files;
  for (const char* key : {"modify_files", "context_files", "remove_files"}) {
    const std::vector<std::string> listed = plan_files(plan, key);
    files.insert(files.end(), listed.begin(), listed.end());
  }
  issue.files = filter_selections(files);
}

// The edit comes first because it rewrites the goal record, and the file picker then runs before
// the planner is asked again. The old plan contributes nothing but its hours.
aio::Awaitable<json::Json> regenerate_after_goal_edit(json::Json plan) {
  co_await edit_goal_text("goal");
  runner_log().debug("Inline goal edit detected; regenerating proposal");
  co_await run_file_picker();
  app().disable_input("Updating the solution");
  const std::optional<double> hours = plan_hours(plan);
  // The two empty arguments are the places where the feedback path passes the previous plan's text
  // and the feedback, so the new plan is not asked for as a revision of the old text.
  json::Json revised = co_await solution_planner(std::nullopt, std::nullopt, hours);
  display_plan(revised, "\nHere's the revised proposal:\n", "green");
  co_return revised;
}

// Leaves the goal text alone and hands the planner the old plan's text together with the user's
// feedback. The input box is disabled after the answer has arrived, since get_feedback needs it
// enabled.
aio::Awaitable<json::Json> regenerate_after_feedback(json::Json plan) {
  std::string feedback = co_await get_feedback(kFeedbackPrompt);
  app().disable_input("Updating the solution");
  std::string previous = plan.value("text", std::string());
  const std::optional<double> hours = plan_hours(plan);
  json::Json revised = co_await solution_planner(std::move(previous), std::move(feedback), hours);
  display_plan(revised, "\nHere's a revised proposal:\n", "bold");
  co_return revised;
}

}  // namespace

// Keeps one current plan that each regeneration replaces, so what is accepted is the plan
// displayed last. The goal record gets its proposal on acceptance; an exception or cancellation
// before that leaves the proposal unset by this run. Both normal exits put the input mode back to
// COMMAND, which the text prompts change.
aio::Awaitable<void> run_solution_planner(bool auto_accept) {
  app().disable_input("Working on a solution");
  json::Json plan = co_await solution_planner();
  display_plan(plan, "\nHere's the proposed implementation:\n", "bold");
  if (auto_accept) {
    cout("\nProposal auto-accepted in #full-auto mode.", "yellow");
    accept_proposal(plan);
    get_workflow_state().input_mode = InputMode::COMMAND;
    co_return;
  }
  const std::vector<std::string> keys = {"y", "g", "p"};
  while (true) {
    print_menu(kProposalMenu);
    const std::string choice = co_await app().get_choice(keys);
    if (choice == "y") break;
    if (choice == "g") {
      // The coroutine receives its own copy of the plan, and the variable is overwritten once the
      // revision is complete.
      plan = co_await regenerate_after_goal_edit(plan);
    } else if (choice == "p") {
      plan = co_await regenerate_after_feedback(plan);
    } else {
      // The plan is unchanged, and the loop prints the menu again.
      cout("\nInvalid input. Please enter 'Y', 'G' or 'P'.", "red");
    }
  }
  accept_proposal(plan);
  get_workflow_state().input_mode = InputMode::COMMAND;
}

}  // namespace vilmep::goal_pipeline
