#include "vilmep/ai/tools/registry.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "vilmep/ai/tools/bind_mcp_tool.hpp"
#include "vilmep/ai/tools/fetch_url.hpp"
#include "vilmep/ai/tools/mcp_resource_lookup.hpp"
#include "vilmep/ai/tools/mcp_tool_lookup.hpp"
#include "vilmep/ai/tools/open_mcp_resource.hpp"
#include "vilmep/ai/tools/patch_file.hpp"
#include "vilmep/ai/tools/pattern_substitute.hpp"
#include "vilmep/ai/tools/remove_file.hpp"
#include "vilmep/ai/tools/restricted_shell.hpp"
#include "vilmep/ai/tools/save_file.hpp"
#include "vilmep/ai/tools/search_online.hpp"
#include "vilmep/ai/tools/set_effort_estimate.hpp"
#include "vilmep/ai/tools/submit_result.hpp"
#include "vilmep/ai/tools/tool_support.hpp"
#include "vilmep/ai/tools/unrestricted_shell.hpp"
#include "vilmep/ai/tools/view_file.hpp"

namespace vilmep::ai::tools {

namespace {

std::size_t name_position(std::string_view name) {
  return static_cast<std::size_t>(std::find(kToolNames.begin(), kToolNames.end(), name) -
                                  kToolNames.begin());
}

// The tools of this area, one line per tool module.
std::vector<Tool> built_in_tools() {
  std::vector<Tool> tools;
  tools.push_back(submit_result_tool());
  tools.push_back(view_file_tool());
  tools.push_back(remove_file_tool());
  tools.push_back(restricted_shell_tool());
  tools.push_back(unrestricted_shell_tool());
  tools.push_back(save_file_tool());
  tools.push_back(patch_file_tool());
  tools.push_back(pattern_substitute_tool());
  tools.push_back(set_effort_estimate_tool());
  tools.push_back(fetch_url_tool());
  tools.push_back(search_online_tool());
  tools.push_back(mcp_resource_lookup_tool());
  tools.push_back(open_mcp_resource_tool());
  tools.push_back(mcp_tool_lookup_tool());
  tools.push_back(bind_mcp_tool_tool());
  return tools;
}

}  // namespace

ToolMapping::ToolMapping(std::vector<Tool> tools) : tools_(std::move(tools)) {
  for (const Tool& tool : tools_) {
    if (!contains(tool.name)) {
      throw std::invalid_argument("'" + tool.name + "' is not a built-in tool name");
    }
  }
  std::stable_sort(tools_.begin(), tools_.end(), [](const Tool& a, const Tool& b) {
    return name_position(a.name) < name_position(b.name);
  });
  for (std::size_t i = 1; i < tools_.size(); ++i) {
    if (tools_[i].name == tools_[i - 1].name) {
      throw std::invalid_argument("tool '" + tools_[i].name + "' is registered twice");
    }
  }
}

bool ToolMapping::contains(std::string_view name) const {
  return name_position(name) < kToolNames.size();
}

const Tool* ToolMapping::find(std::string_view name) const {
  for (const Tool& tool : tools_) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

namespace {

ToolMapping& mapping() {
  static ToolMapping mapping(built_in_tools());
  return mapping;
}

}  // namespace

const ToolMapping& TOOL_MAPPING() {
  return mapping();
}

void register_tools(std::vector<Tool> tools) {
  std::vector<Tool> all = mapping().tools();
  for (Tool& tool : tools) {
    std::erase_if(all, [&](const Tool& known) { return known.name == tool.name; });
    all.push_back(std::move(tool));
  }
  mapping() = ToolMapping(std::move(all));
}

const json::Json& OPENAI_TOOL_SCHEMAS() {
  static const json::Json schemas = openai_shim(TOOL_SCHEMAS());
  return schemas;
}

const json::Json& GENERIC_TOOL_SCHEMAS() {
  static const json::Json schemas = generic_shim(TOOL_SCHEMAS());
  return schemas;
}

std::vector<std::string> planning_tools() {
  return {"list_folder",      "fetch_file_digests", "view_file",
          "restricted_shell", "fetch_url",          "search_online"};
}

}  // namespace vilmep::ai::tools
