#include "vilmep/goals/planning_prompt.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "base/text/pystr.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/index/manifest_builder.hpp"
#include "vilmep/seconds.hpp"
#include "vilmep/session/project_notes.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::internal {
namespace {

// How long each relay request of a planning call may take.
constexpr Seconds kPlannerRelayTimeout = std::chrono::minutes(20);

// The member `key` of `map` when it is truthy, else null (Python's `map.get(key) or default`).
json::Json truthy_member(const json::Json& map, const char* key) {
  const auto found = map.find(key);
  if (found == map.end() || !json::is_truthy(*found)) return nullptr;
  return *found;
}

}  // namespace

std::string test_command_section(const std::optional<json::Json>& project_config) {
  if (!project_config || !json::is_truthy(*project_config)) return "";
  const json::Json testing = truthy_member(*project_config, "testing");
  if (testing.is_null()) return "";
  if (!testing.is_object())
    throw std::invalid_argument("project configuration: 'testing' is not a map");
  const json::Json command = truthy_member(testing, "command");
  if (command.is_null()) return "";
  if (!command.is_string())
    throw std::invalid_argument("project configuration: 'testing.command' is not text");
  const std::string trimmed = text::strip(command.get_ref<const std::string&>());
  if (trimmed.empty()) return "";
  return "Testing command: `" + trimmed + "`";
}

std::string agents_section(const std::filesystem::path& project_root, std::string_view lead) {
  const std::string instructions = get_agents_file_contents(project_root);
  if (instructions.empty()) return "";
  return std::string(lead) + instructions + "\n```\n";
}

aio::Awaitable<PlanningContext> load_planning_context(std::string agents_lead) {
  PlanningContext context;
  context.issue = get_workflow_state().issue;
  std::vector<std::string> paths = get_project_state().project_files;
  TreeOptions view;
  view.folders_only = true;
  view.include_summaries = true;
  std::vector<std::string> lines = co_await build_tree(std::move(paths), view);
  for (const std::string& line : lines) {
    if (!context.tree.empty()) context.tree += '\n';
    context.tree += line;
  }
  std::optional<std::vector<std::string>> files = context.issue->files;
  context.manifest = co_await manifest_builder(std::move(files));
  context.agents = agents_section(get_project_state().project_root, agents_lead);
  co_return context;
}

aio::Awaitable<json::Json> ask_planner(LlmPurpose purpose, ThinkingLevel thinking,
                                       std::string prompt, schema::RecordPtr format,
                                       std::vector<std::string> tools) {
  std::optional<ai::FamilyName> family;
  if (const std::optional<LlmFamily> chosen = get_workflow_state().issue->llm_family) {
    family = *chosen;
  }
  std::vector<LlmModel> models = ai::get_model_catalog(purpose, thinking, family);
  ai::ModelParams params;
  params.response_format = std::move(format);
  params.tools = std::move(tools);
  ai::GatewayOptions options;
  options.proxy_timeout = kPlannerRelayTimeout;
  options.enable_mcp_bridge = true;
  options.mcp_access_policy = MCPAccessPolicy::READ_ONLY;
  options.revert_checkpoint = true;
  json::Json results =
      co_await ai::model_gateway(std::move(models), std::move(prompt), std::move(params), options);
  co_return ai::first_answer(results);
}

}  // namespace vilmep::internal
