/*
 * Folds the answered questions back into the goal text with one model request. The prompt is built
 * from the goal and the printed clarifications, and the reply's "clarified_goal" string becomes
 * the result, with the stored goal as the fallback. The issue is only read here; storing the new
 * text is left to the caller.
 */
#include "vilmep/goals/goal_refiner.hpp"

#include <utility>
#include <vector>

#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/goals/clarification_text.hpp"
#include "vilmep/models/reply_schemas.hpp"

namespace vilmep {
namespace {

logging::Logger& goal_refiner_log() {
  return logging::get_logger();
}

std::string build_refiner_prompt(const Issue& issue) {
  // An unset list is printed like an empty one.
  const std::string clarification =
      print_clarification(issue.clarification.value_or(std::vector<Clarification>{}));
  return "\n==VIL==GOAL_REFINER==MEP==\n\n## Inputs\n\n### Original Goal/Epic\n```\n" + issue.goal +
         "\n```\n\n### Clarifications\n```\n" + clarification +
         "\n```\n\n## Notes\nEnsure the goal/epic is self-contained and that delegated decisions "
         "are documented\n**only when they exist**.\n\n## Task Completion\nTo complete your task, "
         "you *must* call the `submit_result` tool and return\nits output as your final "
         "response.\n";
}

}  // namespace

aio::Awaitable<std::string> goal_refiner(Issue issue) {
  goal_refiner_log().info("==GOAL_REFINER==");
  std::string prompt = build_refiner_prompt(issue);
  goal_refiner_log().debug("{}", prompt);
  ai::ModelParams params;
  params.response_format = reply_schemas::ClarifiedGoal();
  std::vector<LlmModel> models =
      ai::get_model_catalog(LlmPurpose::GOAL_REFINER, ThinkingLevel::DEFAULT, issue.llm_family);
  json::Json results =
      co_await ai::model_gateway(std::move(models), std::move(prompt), std::move(params));
  const json::Json& answer = ai::first_answer(results);
  std::string rewritten = answer.value("clarified_goal", std::string());
  // Stripping serves the test only: " New goal\n" is returned with its outer whitespace. A missing
  // key arrives here as an empty string and also falls back to the stored goal.
  if (text::strip(rewritten).empty()) co_return issue.goal;
  co_return rewritten;
}

}  // namespace vilmep
