/*
 * Runs one model request that edits the project through tools and turns its answer into a list of
 * file deltas. The request is put together from the goal record: a prompt for the goal or one
 * subtask, a thinking level chosen by fixed precedence, the tool list and a deletion scope drawn
 * from the same subtask or plan as the prompt. The deltas are what the model reports; they are not
 * compared here with the files on disk.
 */
#include "vilmep/steps/code_writer.hpp"

#include <utility>

#include "base/log/logging.hpp"
#include "base/text/pynum.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/tools/remove_file.hpp"
#include "vilmep/env.hpp"
#include "vilmep/models/reply_schemas.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

logging::Logger& code_writer_log() {
  return logging::get_logger("vilmep.code_writer");
}

const std::vector<std::string> kCodeWriterTools = {
    "list_folder", "fetch_file_digests", "view_file",          "save_file", "patch_file",
    "remove_file", "pattern_substitute", "unrestricted_shell", "fetch_url", "search_online"};

// The paths remove_file may delete during the request: only a goal workflow limits them, to the
// subtask's removals, else the plan's (none without a plan).
std::optional<std::vector<std::string>> deletion_paths(const std::optional<SubTask>& subtask,
                                                       const Issue& issue) {
  // No value means no limit at all, while an empty list permits no deletion, so one must not stand
  // in for the other.
  if (get_workflow_state().workflow_mode != WorkflowMode::GOAL) return std::nullopt;
  if (subtask) return subtask->remove_files;
  if (issue.proposal) return issue.proposal->remove_files;
  return std::vector<std::string>{};
}

}  // namespace

ThinkingLevel select_thinking_for_call(const std::optional<SubTask>& subtask,
                                       std::optional<ThinkingLevel> thinking_override) {
  const ThinkingLevel goal_level = get_workflow_state().issue->thinking;
  if (goal_level != ThinkingLevel::DEFAULT) return goal_level;
  // An override of DEFAULT counts as none, so a subtask with a high estimate can still be raised
  // to MORE below.
  if (thinking_override && *thinking_override != ThinkingLevel::DEFAULT) {
    return *thinking_override;
  }
  if (subtask && subtask->dev_time > DEV_TIME_THINKING_TRANSITION) {
    const std::string task_id = subtask->task_id.empty() ? "<unknown>" : subtask->task_id;
    code_writer_log().info("Elevating thinking to MORE for subtask {} due to dev_time={}", task_id,
                           text::float_repr(static_cast<double>(subtask->dev_time)));
    return ThinkingLevel::MORE;
  }
  return ThinkingLevel::DEFAULT;
}

aio::Awaitable<std::vector<FileDelta>> code_writer(std::optional<SubTask> subtask,
                                                   std::optional<ThinkingLevel> thinking_override) {
  code_writer_log().info("==CODE_WRITER==");
  // The shared pointer keeps this record alive across the co_awaits, and the deletion scope and
  // model family are read from it even if the workflow state gets a new record meanwhile.
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  std::string prompt;
  if (subtask) {
    // Passes a copy, because the subtask is needed again for the thinking level and the deletion
    // scope.
    prompt = co_await build_prompt_for_subtask(*subtask);
  } else {
    prompt = co_await build_prompt_for_goal();
  }

  ai::ModelParams params;
  params.response_format = reply_schemas::GoalDeltas();
  params.tools = kCodeWriterTools;
  const ThinkingLevel thinking = select_thinking_for_call(subtask, thinking_override);

  ai::GatewayOptions options;
  options.enable_mcp_bridge = true;
  options.mcp_access_policy = MCPAccessPolicy::MUTATING_WITH_AUTHORIZATION;
  options.revert_checkpoint = true;
  options.goal_delete_authorization =
      ai::tools::goal_deletion_authorization(deletion_paths(subtask, *issue));

  std::optional<ai::FamilyName> family;
  if (issue->llm_family) family = *issue->llm_family;
  std::vector<LlmModel> models = ai::get_model_catalog(LlmPurpose::CODE_WRITER, thinking, family);
  const json::Json results = co_await ai::model_gateway(std::move(models), std::move(prompt),
                                                        std::move(params), std::move(options));
  const json::Json& answer = ai::first_answer(results);
  // An answer without "deltas" gives an empty list, not an error.
  co_return answer.value("deltas", json::Json::array()).get<std::vector<FileDelta>>();
}

}  // namespace vilmep
