// Loading one MCP tool into the current model request, and the checks every call of a loaded
// tool repeats: a model may call an MCP tool only after it loaded it in the same request, and
// only while the registry and the live server still agree with what was loaded.
//
//   McpToolScope token = context.begin_mcp_scope();          // by the model request
//   json::Json definition = co_await load_selected_mcp_tool(context, "fs", "read");
//   // definition["name"] == mcp_tool_alias("fs", "read"); context.loaded_mcp_bridge holds it
//
// The scope maps alias -> {"description", "parameters", "server_name", "tool_name"} and is
// replaced by a new map on every successful load, never changed in place; a failed load leaves
// it as it was. The server, not the registry, supplies definitions and schemas: a load reads
// the listing the server's session keeps from its discovery, and a call checks the loaded
// schema against a fresh listing; copies are deep wherever they are stored. Failures
// are BridgeTypeError, BridgeValueError or BridgeError with fixed texts; cancellation passes
// unchanged. Loop thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/mcp_bridge/errors.hpp"
#include "vilmep/ai/mcp_bridge/registry.hpp"
#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::mcp_bridge {

// The tools loaded in one model request (RequestContext::loaded_mcp_bridge): none while no
// request is running.
using LoadedTools = std::optional<json::Json>;

// Loads the tool `tool_name` of `server_name` (exact texts from discovery) into `*scope` and
// answers its complete definition under the alias. A definition longer than the tools' output
// limit (TOOL_OUTPUT_CHAR_LIMIT code points as JSON text) is refused with BridgeValueError and
// loads nothing.
aio::Awaitable<json::Json> load_selected_mcp_tool(LoadedTools* scope, json::Json server_name,
                                                  json::Json tool_name);
// The same on the request's own scope; `context` must outlive the load.
aio::Awaitable<json::Json> load_selected_mcp_tool(RequestContext& context, json::Json server_name,
                                                  json::Json tool_name);

// {"description", "parameters"} of a listed tool: its description ("" when empty) and a copy of
// its input schema ({} when it has none).
json::Json definition_record(const json::Json& tool);

// The one definition of `tools` named `tool_name`. BridgeValueError when it is not listed, or
// listed more than once.
const json::Json& find_listed_tool(const std::vector<json::Json>& tools,
                                   std::string_view server_name, std::string_view tool_name);

// The listed definition with "name" and "callable_name" set to the alias and "server_name",
// "tool_name", "description" and "inputSchema" written over it (and no "input_schema"), after
// the schema check.
json::Json complete_tool_definition(const json::Json& tool, std::string_view server_name,
                                    std::string_view tool_name, std::string_view alias);

// BridgeValueError unless `schema` is an object schema with well-formed "properties",
// "required" and "additionalProperties" that can be written as strict JSON.
void validate_input_schema(const json::Json& schema, std::string_view server_name,
                           std::string_view tool_name);

// Which listing a check reads: the one kept on the session, or a fresh one.
enum class Listing { kKept, kFresh };

// BridgeError "loaded input schema has changed" or "could not revalidate: ..." (as invocation
// diagnostics) unless the listing still holds the tool with the loaded schema; answers a copy of
// the tool's entry in that listing.
aio::Awaitable<json::Json> verify_loaded_schema(SessionPtr session, json::Json loaded,
                                                std::string server_name, std::string tool_name,
                                                Listing listing);

// What a listing says a tool is, besides its name: {"description" ("" when empty),
// "inputSchema" ({} when none), "annotations" (null when none)}. Two listings of a tool with
// equal revisions (json::same_value) offer the same tool.
json::Json tool_revision(const json::Json& listed_tool);

// "MCP tool '{tool}' on server '{server}': {detail}." with the three parts redacted; returned,
// not thrown.
BridgeError invocation_error(std::string_view server_name, std::string_view tool_name,
                             std::string_view detail, std::exception_ptr cause = nullptr);

// The (server, tool) names diagnostics use for `alias`: from the loaded record, else the
// registry record, else the alias itself.
std::pair<std::string, std::string> tool_identity(std::string_view alias, const json::Json& loaded,
                                                  const json::Json& metadata);

// `metadata` when the alias is loaded for exactly this server and tool and the registry still
// holds the same tool under it; else the invocation diagnostic "tool is unloaded or invalidated".
const json::Json& validate_registry_identity(std::string_view alias, const json::Json& loaded,
                                             const json::Json& metadata,
                                             std::string_view server_name,
                                             std::string_view tool_name);

bool registry_matches_identity(const json::Json& metadata, std::string_view server_name,
                               std::string_view tool_name);

}  // namespace vilmep::ai::mcp_bridge
