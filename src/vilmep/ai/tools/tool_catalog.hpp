// The built-in agent tools as the models see them (names, descriptions, parameter schemas) and
// the progress texts shown in the spinner while a tool runs.
//
//   const json::Json& schemas = TOOL_SCHEMAS();   // 17 schema objects, built once
//   for (const auto& [tool, action] : TOOL_ACTION_MAP) ...
//
// The texts are a wire format sent to the models unchanged, odd spellings included. The two
// shell tools name the operating system and shell that detect_environment() reports when the
// catalogue is first used; a later change is not reflected.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "base/json/json.hpp"

namespace vilmep {
struct Environment;
}

namespace vilmep::ai::tools {

// The 17 tool schemas ("name", "description", "parameters" and, on the 13 tools without optional
// parameters, "strict": true), for the environment detected at first use. Throws what
// detect_environment throws.
const json::Json& TOOL_SCHEMAS();

// The same schemas for a given environment (ENV_OS and ENV_SHELL in the shell descriptions).
json::Json build_tool_schemas(const Environment& environment);

// Progress templates by tool name; placeholders in braces are filled by the tool dispatcher.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> TOOL_ACTION_MAP{{
    {"remove_file", "deleting {file}"},
    {"patch_file", "editing {file}"},
    {"fetch_file_digests", "scanning codebase index"},
    {"list_folder", "listing {folder}"},
    {"view_file", "reading {file}"},
    {"pattern_substitute", "editing {file}"},
    {"unrestricted_shell", "executing `{cmd}`"},
    {"restricted_shell", "executing `{cmd}`"},
    {"fetch_url", "fetching {url}"},
    {"search_online", "googling \"{query}\""},
    {"mcp_tool_lookup", "searching MCP tools for \"{query}\""},
    {"mcp_resource_lookup", "searching MCP resources for \"{query}\""},
    {"bind_mcp_tool", "loading {tool_name} from {server_name}"},
    {"open_mcp_resource", "reading resource from {server}"},
    {"save_file", "writing {file}"},
}};

// The template of `tool_name`, or an empty view when it has none.
std::string_view tool_action(std::string_view tool_name);

}  // namespace vilmep::ai::tools
