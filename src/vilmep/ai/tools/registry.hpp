// The registry of the built-in agent tools and the tool lists the providers send.
//
//   const Tool* tool = TOOL_MAPPING().find(call_name);    // null: not an available tool
//   if (TOOL_MAPPING().contains(alias)) ...               // a built-in name (MCP aliases never)
//   payload["tools"] = OPENAI_TOOL_SCHEMAS();             // or GENERIC_TOOL_SCHEMAS()
//
// TOOL_MAPPING knows the 18 built-in names in their fixed order (kToolNames; `submit_result` has
// no schema in TOOL_SCHEMAS). Each tool module of this area supplies its Tool through one line of
// the table in registry.cpp; the tools that belong to higher areas (list_folder and
// fetch_file_digests of the index, start_goal of the goals) are added by the program's top level
// through register_tools before it starts. A name without a tool is known but looking it up finds
// nothing. The mapping is built on first use and changes only through register_tools.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"
#include "vilmep/ai/tools/tool_catalog.hpp"

namespace vilmep::ai::tools {

inline constexpr std::array<std::string_view, 18> kToolNames{
    "submit_result",       "fetch_file_digests",  "view_file",     "save_file",
    "remove_file",         "patch_file",          "list_folder",   "pattern_substitute",
    "restricted_shell",    "unrestricted_shell",  "fetch_url",     "search_online",
    "mcp_tool_lookup",     "mcp_resource_lookup", "bind_mcp_tool", "open_mcp_resource",
    "set_effort_estimate", "start_goal"};

class ToolMapping {
 public:
  // Every entry's tool must carry the entry's name (std::invalid_argument otherwise).
  explicit ToolMapping(std::vector<Tool> tools);

  // Whether `name` is one of the 18 built-in tool names.
  bool contains(std::string_view name) const;

  // The tool registered under `name`, or null for any other name.
  const Tool* find(std::string_view name) const;

  // The tools registered so far, in the order of kToolNames.
  const std::vector<Tool>& tools() const { return tools_; }

 private:
  std::vector<Tool> tools_;
};

const ToolMapping& TOOL_MAPPING();

// Adds `tools` to the mapping; a tool replaces one registered earlier under its name. Each must
// carry a built-in name (std::invalid_argument otherwise). Call before any request runs: the
// mapping is read without a lock.
void register_tools(std::vector<Tool> tools);

// TOOL_SCHEMAS() in the OpenAI provider's shape and in the generic provider's shape.
const json::Json& OPENAI_TOOL_SCHEMAS();
const json::Json& GENERIC_TOOL_SCHEMAS();

// The tools that let a model look around the project and the web without changing anything, in
// the order they are offered: list_folder, fetch_file_digests, view_file, restricted_shell,
// fetch_url, search_online. The planners, the goal questioner and chat mode offer them.
std::vector<std::string> planning_tools();

}  // namespace vilmep::ai::tools
