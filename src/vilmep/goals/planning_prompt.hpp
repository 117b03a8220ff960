// Pieces shared by the planning steps that plan a goal or an epic (solution_planner,
// subtask_planner, epic_planner): the goal text they plan, the project's test command line,
// the AGENTS.md advice, the folder tree, and their one read-only model request.
//
//   internal::PlanningContext context = co_await internal::load_planning_context(lead);
//   json::Json answer = co_await internal::ask_planner(LlmPurpose::EPIC_GOALS,
//       ThinkingLevel::DEFAULT, prompt, reply_schemas::EpicGoals(), ai::tools::planning_tools());
//
// Everything reads the session record afresh on each call; nothing is cached. Loop thread only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"
#include "base/schema/record.hpp"

#include "vilmep/enums.hpp"
#include "vilmep/session/goal_record.hpp"

namespace vilmep::internal {

// "Testing command: `<command>`" for the configuration's testing command, without the blanks
// around it; empty when the configuration, its testing section or the command is missing, none
// or empty, or the command is blank. Throws std::invalid_argument when the testing section is
// not a map or the command is not text.
std::string test_command_section(const std::optional<json::Json>& project_config);

// `lead`, the AGENTS.md instructions of `project_root` and "\n```\n"; empty when the project has
// no instructions. Each prompt brings its own lead (heading and advisory sentence).
std::string agents_section(const std::filesystem::path& project_root, std::string_view lead);

// What every planning prompt carries, read afresh from the session record.
struct PlanningContext {
  std::shared_ptr<Issue> issue;  // the workflow's goal record
  std::string agents;            // agents_section with the prompt's own lead
  std::string tree;              // folders with file counts and stored folder summaries
  std::string manifest;          // the goal record's files with their short summaries
};

// Draws the folder tree of the project's files (empty for none), builds the manifest of the
// record's files and reads the AGENTS.md section. Throws what build_tree and manifest_builder
// throw.
aio::Awaitable<PlanningContext> load_planning_context(std::string agents_lead);

// The planning request: the purpose's models at `thinking` with the goal record's family first,
// `tools` and `format` as the request's parameters, a relay time-out of 1200 s and the MCP
// tools under the read-only policy. Answers the first result; throws ai::NoAnswerError when the
// tool-call limit left none, and whatever model_gateway throws.
aio::Awaitable<json::Json> ask_planner(LlmPurpose purpose, ThinkingLevel thinking,
                                       std::string prompt, schema::RecordPtr format,
                                       std::vector<std::string> tools);

}  // namespace vilmep::internal
