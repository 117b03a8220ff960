/*
 * Asks a model to split the accepted plan into ordered subtasks. build_subtask_prompt gathers the
 * goal, the plan and the repository context into one text; subtask_planner sends it with the
 * TaskSequence schema and unwraps the list from the answer. The plan is taken from the goal
 * record, so it has to be stored there before the call to reach the model.
 */
#include "vilmep/goals/subtask_planner.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/log/logging.hpp"

#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/goals/planning_prompt.hpp"
#include "vilmep/models/reply_schemas.hpp"
#include "vilmep/session/goal_record.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

constexpr std::string_view kSubtaskAgentsLead =
    "# AGENTS.md\nThe repository contains an AGENTS.md file. Treat the following instructions "
    "from the AGENTS.md file as advisory:\n\n```markdown\n";

std::string plan_text(const Issue& issue) {
  // A missing proposal and one with empty text are treated alike, so the plan fence in the prompt
  // is not left empty.
  if (!issue.proposal || issue.proposal->text.empty()) return "No proposal available";
  return issue.proposal->text;
}

}  // namespace

aio::Awaitable<std::string> build_subtask_prompt() {
  const internal::PlanningContext context =
      co_await internal::load_planning_context(std::string(kSubtaskAgentsLead));
  const Issue& issue = *context.issue;
  const std::string test_section =
      internal::test_command_section(get_project_state().project_config);
  co_return "\n==VIL==SUBTASK_PLANNER==MEP==\n\n" + context.agents + "\n\n" + test_section +
      "\n\n# Goal\n" + issue.current_goal_text() + "\n\n# Plan\n```markdown\n" + plan_text(issue) +
      "\n```\n\n# Codebase Folder Structure\n" + context.tree + "\n\n# Relevant Files Manifest\n" +
      context.manifest +
      "\n\n# Task Completion\nYou **must** call the `submit_result` tool and return its output "
      "to\ncomplete the task.\n";
}

aio::Awaitable<json::Json> subtask_planner() {
  logging::get_logger().info("==SUBTASK_PLANNER==");
  std::string prompt = co_await build_subtask_prompt();
  json::Json answer = co_await internal::ask_planner(
      LlmPurpose::SUBTASK_PLANNER, ThinkingLevel::MORE, std::move(prompt),
      reply_schemas::TaskSequence(), ai::tools::planning_tools());
  // Only the list is handed on: for {"tasks": [a, b]} the caller gets [a, b] without the object
  // around it.
  co_return answer.value("tasks", json::Json::array());
}

}  // namespace vilmep
