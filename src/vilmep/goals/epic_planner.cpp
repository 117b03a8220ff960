/*
 * Asks a model to break the current epic into goals, or to revise an earlier set. The planner
 * coroutine first awaits the prompt, which joins the loaded planning context with the revision
 * sections, and then hands it to the shared planning request along with a reply schema and the
 * planning tools. Without previous goals and feedback the revision sections are empty strings, so
 * first requests and revisions take the same path.
 */
#include "vilmep/goals/epic_planner.hpp"

#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"

#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/goals/planning_prompt.hpp"
#include "vilmep/models/reply_schemas.hpp"
#include "vilmep/session/goal_record.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

// Ends inside an open Markdown fence, so text placed after it reads as fenced content until a
// closing fence.
constexpr std::string_view kAgentsLead =
    "# AGENTS.md\nTreat these repository instructions as advisory:\n\n```markdown\n";

// The goal set as indented ASCII JSON; its plain text form when a value has no JSON form.
std::string goal_set_text(const json::Json& goals) {
  try {
    // A std::invalid_argument from this call selects the fallback, which lets a revision go on
    // with a readable goal set; other exceptions pass through.
    return json::dumps_pretty(goals);
  } catch (const std::invalid_argument&) {
    return json::py_repr(goals);
  }
}

}  // namespace

RefinementSections build_refinement_sections(const std::optional<json::Json>& previous_goals,
                                             const std::optional<std::string>& feedback) {
  RefinementSections sections;
  if (previous_goals) {
    sections.previous_goal_set =
        "\n# Previous Goal Set\n```json\n" + goal_set_text(*previous_goals) + "\n```\n";
  }
  if (feedback) sections.user_feedback = "\n# User Feedback\n" + *feedback + "\n";
  if (previous_goals || feedback) sections.instructions = kEpicRefinementInstructions;
  return sections;
}

aio::Awaitable<std::string> build_epic_prompt(std::optional<json::Json> previous_goals,
                                              std::optional<std::string> feedback) {
  // The parameters are taken by value and so live in the coroutine frame across this suspension;
  // reference parameters could dangle by the time they are used below.
  const internal::PlanningContext context =
      co_await internal::load_planning_context(std::string(kAgentsLead));
  const RefinementSections refinement = build_refinement_sections(previous_goals, feedback);
  // Empty revision sections still contribute their separators, so a first request has only extra
  // blank lines in their place.
  co_return "\n==VIL==DECOMPOSE_EPIC_TO_GOALS==MEP==\n\n" + context.agents + "\n\n# Epic\n" +
      context.issue->current_goal_text() + "\n\n" + refinement.previous_goal_set + "\n\n" +
      refinement.user_feedback + "\n\n" + refinement.instructions +
      "\n\n# Codebase Folder Structure\n" + context.tree + "\n\n# Relevant Files Manifest\n" +
      context.manifest +
      "\n\n# Task Completion\nYou **must** call `submit_result` and return its output to "
      "complete the task.\n";
}

aio::Awaitable<json::Json> epic_planner(std::optional<json::Json> previous_goals,
                                        std::optional<std::string> feedback) {
  logging::get_logger("vilmep.epic_planner").info("==EPIC_PLANNER==");
  // Both optionals are moved from here and must not be read afterwards.
  std::string prompt = co_await build_epic_prompt(std::move(previous_goals), std::move(feedback));
  json::Json answer = co_await internal::ask_planner(LlmPurpose::EPIC_GOALS, ThinkingLevel::DEFAULT,
                                                     std::move(prompt), reply_schemas::EpicGoals(),
                                                     ai::tools::planning_tools());
  co_return answer;
}

}  // namespace vilmep
