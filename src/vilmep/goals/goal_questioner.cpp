/*
 * Turns an issue into a list of clarifying questions with one model request. The epic flag picks
 * one of two prompt builders; each awaits the manifest of the issue's files and then joins it with
 * the goal text and the answered questions. Logging, model choice, tool access and reading the
 * reply are common to both forms. The reply is read as JSON, and its question strings are copied
 * out.
 */
#include "vilmep/goals/goal_questioner.hpp"

#include <utility>

#include "base/log/logging.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/env.hpp"
#include "vilmep/index/manifest_builder.hpp"
#include "vilmep/models/reply_schemas.hpp"

namespace vilmep {
namespace {

logging::Logger& goal_questioner_log() {
  return logging::get_logger();
}

constexpr const char* kTaskCompletion =
    "\n\n# Task Completion\nYou **must** call the `submit_result` tool and return its output to "
    "complete the task.\nIf no questions are to be asked, invoke `submit_result` with an empty "
    "array.\n";

constexpr const char* kMcpResearchAccess =
    "\n## MCP Research Access (read-only)\nThe preceding tool restrictions do not apply to the "
    "MCP research tools below.\nWhen external context can help clarify the request, use "
    "`mcp_tool_lookup` and\n`mcp_resource_lookup` to find relevant metadata, `bind_mcp_tool` to "
    "inspect a\nverified schema, and `open_mcp_resource` to read a resource. Loading a "
    "schema\ndoes not execute its tool. Invoke only MCP tools explicitly classified "
    "as\nread-only; do not perform actions that change external state.\n";

// "Q1: ...\nA1: ...\n\n" for every answered question, under its heading; empty without any.
std::string clarification_history(const Issue& issue) {
  // An unset list and an empty one give the same empty string, so the prompt never shows a heading
  // with nothing under it.
  if (!issue.clarification || issue.clarification->empty()) return {};
  std::string out = "# Clarification History\n\n";
  int i = 0;
  for (const Clarification& entry : *issue.clarification) {
    // One number labels both lines, so the second entry becomes "Q2: ..." and "A2: ..." and each
    // answer stays tied to its question.
    const std::string n = std::to_string(++i);
    out += "Q" + n + ": " + entry.question + "\nA" + n + ": " + entry.answer + "\n\n";
  }
  return out;
}

std::string questioner_previous_goal_section(const Issue& issue) {
  if (!issue.prev_goal_context || issue.prev_goal_context->empty()) return {};
  return "\n# Previous Goal Context\n```markdown\n" + *issue.prev_goal_context + "\n```\n";
}

// The issue is taken by value because the coroutine suspends on the manifest: its own copy stays
// valid until the text is joined.
aio::Awaitable<std::string> build_goal_prompt(Issue issue) {
  std::string manifest = co_await manifest_builder(issue.files);
  co_return "\n==VIL==GOAL_QUESTIONER_INSTRUCTIONS==MEP==\n\nHere's the context:\n\n# Goal\n" +
      issue.goal + "\n\n" + clarification_history(issue) + "\n\n" +
      questioner_previous_goal_section(issue) + "\n\n# Relevant Files Manifest\n" + manifest +
      kTaskCompletion;
}

aio::Awaitable<std::string> build_questioner_epic_prompt(Issue issue) {
  std::string manifest = co_await manifest_builder(issue.files);
  co_return "\n==VIL==CLARIFY_EPIC_INSTRUCTIONS==MEP==\n\nHere's the context:\n\n# Epic\n" +
      issue.goal + "\n\n" + clarification_history(issue) + "\n\n# Relevant Files Manifest\n" +
      manifest + kTaskCompletion + kMcpResearchAccess;
}

}  // namespace

aio::Awaitable<std::vector<std::string>> goal_questioner(Issue issue, bool epic) {
  goal_questioner_log().info("==GOAL_QUESTIONER==");
  std::string prompt;
  if (epic) {
    prompt = co_await build_questioner_epic_prompt(issue);
  } else {
    prompt = co_await build_goal_prompt(issue);
  }
  goal_questioner_log().debug("{}", prompt);
  ai::ModelParams params;
  params.response_format = reply_schemas::Questions();
  params.tools = ai::tools::planning_tools();
  // The builders received copies, so the issue is still whole here for its model family.
  std::vector<LlmModel> models =
      ai::get_model_catalog(LlmPurpose::GOAL_QUESTIONER, ThinkingLevel::DEFAULT, issue.llm_family);
  ai::GatewayOptions options;
  options.enable_mcp_bridge = true;
  options.mcp_access_policy = MCPAccessPolicy::READ_ONLY;
  json::Json results = co_await ai::model_gateway(std::move(models), std::move(prompt),
                                                  std::move(params), std::move(options));
  const json::Json& answer = ai::first_answer(results);
  // A reply without the "questions" key counts as an empty list instead of an error.
  std::vector<std::string> questions =
      answer.value("questions", json::Json::array()).get<std::vector<std::string>>();
  // Two questions from the model come back as three strings, none as an empty list, so an empty
  // result still means that nothing was asked.
  if (!questions.empty()) questions.emplace_back(CATCH_ALL_QUESTION);
  co_return questions;
}

}  // namespace vilmep
