/*
 * Builds the planning request for the current goal and returns the model's plan. solution_planner
 * takes hold of the goal record, then awaits build_solution_prompt, which joins the loaded
 * planning context with the goal, the test command and earlier feedback; after that it picks the
 * thinking level and calls ask_planner with the Proposal schema. The goal record is the shared
 * state: prompt and level are read from it, and its thinking_boost is cleared on the way out.
 */
#include "vilmep/goals/solution_planner.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "base/log/logging.hpp"

#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/env.hpp"
#include "vilmep/goals/planning_prompt.hpp"
#include "vilmep/models/reply_schemas.hpp"
#include "vilmep/session/goal_record.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

constexpr std::string_view kSolutionAgentsLead =
    "The repository contains an AGENTS.md file. Treat the following instructions from the "
    "AGENTS.md file as advisory:\n\n```markdown\n";

// Sets the record's thinking_boost to false when it goes out of scope, on every exit.
class BoostReset {
 public:
  // Shared ownership keeps this record alive, and the reset aimed at it, even if the workflow
  // state is given another issue during the awaits.
  explicit BoostReset(std::shared_ptr<Issue> issue) : issue_(std::move(issue)) {}
  ~BoostReset() { issue_->thinking_boost.set(false); }
  // A copy would run the destructor a second time and could clear the boost while planning is
  // still going on.
  BoostReset(const BoostReset&) = delete;
  BoostReset& operator=(const BoostReset&) = delete;

 private:
  std::shared_ptr<Issue> issue_;
};

std::string previous_plan_section(const std::optional<std::string>& previous_proposal,
                                  const std::optional<std::string>& feedback) {
  if (!previous_proposal || previous_proposal->empty() || !feedback || feedback->empty()) return "";
  return "\n# Previous Proposal\n```markdown\n" + *previous_proposal +
         "\n```\n\n# User Feedback\n" + *feedback + "\n";
}

std::string solution_previous_goal_section(const std::optional<std::string>& context) {
  if (!context || context->empty()) return "";
  return "\n# Previous Goal Context\n```markdown\n" + *context + "\n```\n";
}

}  // namespace

ThinkingLevel set_thinking_level(std::optional<double> dev_time) {
  const ThinkingLevel level = get_workflow_state().issue->thinking;
  // The comparison is strict, so an estimate equal to the transition value keeps DEFAULT. A level
  // other than DEFAULT is returned as it stands, and the goal record is not changed.
  if (dev_time && *dev_time > DEV_TIME_THINKING_TRANSITION && level == ThinkingLevel::DEFAULT) {
    return ThinkingLevel::MORE;
  }
  return level;
}

aio::Awaitable<std::string> build_solution_prompt(std::optional<std::string> previous_proposal,
                                                  std::optional<std::string> feedback) {
  const internal::PlanningContext context =
      co_await internal::load_planning_context(std::string(kSolutionAgentsLead));
  const Issue& issue = *context.issue;
  const std::string test_section =
      internal::test_command_section(get_project_state().project_config);
  co_return "\n==VIL==SOLUTION_PLANNER_INSTRUCTIONS==MEP==\n\n" + context.agents + "\n\n" +
      test_section + "\n\nHere's the information to get started:\n\n# Goal\n" +
      issue.current_goal_text() + "\n\n" + previous_plan_section(previous_proposal, feedback) +
      "\n\n" + solution_previous_goal_section(issue.prev_goal_context) +
      "\n\n# Codebase Folder Structure\n" + context.tree + "\n\n# Relevant Files Manifest\n" +
      context.manifest +
      "\n\n# Task Completion\nYou **must** call the `submit_result` tool and return its output "
      "to complete the task.\n";
}

aio::Awaitable<json::Json> solution_planner(std::optional<std::string> previous_proposal,
                                            std::optional<std::string> feedback,
                                            std::optional<double> dev_time) {
  logging::get_logger().info("==SOLUTION_PLANNER==");
  // Has to be a named object made before the first co_await: an unnamed temporary would be
  // destroyed at once, and a later start would miss a failure while the prompt is built.
  const BoostReset reset(get_workflow_state().issue);
  std::string prompt =
      co_await build_solution_prompt(std::move(previous_proposal), std::move(feedback));
  const ThinkingLevel thinking = set_thinking_level(dev_time);
  std::vector<std::string> tools = ai::tools::planning_tools();
  // Added to this call's list only; subtask_planner passes planning_tools() as it is.
  tools.emplace_back("set_effort_estimate");
  json::Json answer =
      co_await internal::ask_planner(LlmPurpose::SOLUTION_PLANNER, thinking, std::move(prompt),
                                     reply_schemas::Proposal(), std::move(tools));
  co_return answer;
}

}  // namespace vilmep
