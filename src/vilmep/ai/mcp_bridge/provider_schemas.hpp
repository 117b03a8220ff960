// The edge of the MCP bridge that faces the model providers: the function schemas under which
// the loaded MCP tools are offered (each tool's own argument schema wrapped in an envelope that
// also asks for a short rationale), and the unwrapping of a model's call of such a tool.
//
//   auto [names, schemas] = load_provider_mcp_bridge(step_tools, "openai", ctx_loaded_tools);
//   auto [arguments, rationale] = parse_mcp_tool_call(call_arguments);   // for "mcp__..." calls
//
// Provider shapes: "generic" {"type": "function", "function": core}, "gemini" the core itself,
// anything else {"type": "function", "name", "description", "parameters"}; the core is
// {"name": alias, "description", "parameters": {"type": "object", "properties": {"rationale",
// "arguments"}, "required": ["rationale", "arguments"]}}. Schemas are rebuilt and deep-copied on
// every call; nothing here contacts a server except bind_mcp_tool_definitions. Loop thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/mcp_bridge/registry.hpp"
#include "vilmep/ai/mcp_bridge/tool_loading.hpp"

namespace vilmep::ai::mcp_bridge {

inline constexpr std::size_t MCP_RATIONALE_MAX_LENGTH = 160;

// The rationale's JSON schema (a new copy each call).
json::Json mcp_rationale_schema();

struct ProviderTools {
  std::vector<std::string> names;   // tool names to enable: built-in and unknown names, aliases
  std::vector<json::Json> schemas;  // one function schema per loaded, registered MCP tool
};

// The names to enable and the schemas of the tools loaded in `loaded`; none for `enabled_tools`
// absent (a request without tools). Reads the session's registry; contacts no server.
ProviderTools load_provider_mcp_bridge(const std::optional<std::vector<std::string>>& enabled_tools,
                                       std::string_view provider, const LoadedTools& loaded);

// The tool arguments (a copy) and the validated rationale of a model's "mcp__" call. Throws
// BridgeTypeError or BridgeValueError with fixed texts; only the first failed check counts.
std::pair<json::Json, std::string> parse_mcp_tool_call(const json::Json& payload);

// The rationale unchanged when it is text, not blank and at most 160 code points.
std::string validate_mcp_rationale(const json::Json& rationale);

// A new rationale envelope around a copy of `input_schema`.
json::Json provider_arguments_schema(const json::Json& input_schema);

// The function schema of one tool: `metadata` is its registry record, `definition` its loaded
// {"description", "parameters"} record.
json::Json provider_schema(std::string_view alias, const json::Json& metadata,
                           const json::Json& definition, std::string_view provider);

// The tool names of provider-shaped schemas, in order.
std::vector<std::string> schemas_aliases(const std::vector<json::Json>& schemas,
                                         std::string_view provider);

// Fresh definition records, by alias, of the registered `aliases` whose server answers and still
// lists the tool; servers are asked one after another and a failing one is left out.
aio::Awaitable<json::Json> bind_mcp_tool_definitions(json::Json registry,
                                                     std::vector<std::string> aliases,
                                                     SessionLoader load_session);

}  // namespace vilmep::ai::mcp_bridge
