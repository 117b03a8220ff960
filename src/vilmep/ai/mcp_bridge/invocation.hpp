// The only road by which a model's call of an MCP tool reaches an MCP server: the access
// policy, the identity and live-schema checks, the user's approval, and exactly one call within
// the time limit, never repeated.
//
//   InvokeOptions options;  options.mcp_access_policy = policy;
//   std::string text = co_await invoke_mcp_tool(context.loaded_mcp_bridge, alias, arguments,
//                                               rationale, options);
//   Tool tool = mcp_invocation_tool();   // the same as the tool the dispatcher runs
//
// Order: rationale and arguments checked; the alias must be loaded in this request and still be
// registered for the same tool; under the read-only policy only a tool whose own server declared
// readOnlyHint: true runs (else a denial text, with no server contacted); the session is
// acquired and the schema re-checked against the listing the session keeps; approval is asked
// unless the tool is read-only, the goal is in yolo mode or the same call was granted ("g");
// identity is checked again, and the schema against a fresh listing (the server is listed once
// per call); then one call_tool within `call_timeout`. Every listing page is bounded by the MCP client's list limit.
// Arguments reach the server unredacted; the prompt and the "[TOOL]" log record show them redacted.
// Failures of identity, connection, schema, approval or call throw BridgeError "MCP tool '{tool}'
// on server '{server}': {detail}."; denials are returned as the tool's text; cancellation passes at
// every wait and nothing is sent after it. Loop thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/mcp_bridge/tool_loading.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::ai::mcp_bridge {

// The longest invocation details shown in the approval prompt, in code points.
inline constexpr std::size_t kInvocationDisplayLimit = 4000;

struct InvokeOptions {
  MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY;
  // The time limit of the one server call.
  std::chrono::milliseconds call_timeout = std::chrono::seconds(MCP_TIMEOUT_SECONDS);
};

// Calls the loaded MCP tool `alias` of this request (`loaded`: the request's loaded tools).
aio::Awaitable<std::string> invoke_mcp_tool(LoadedTools loaded, std::string alias,
                                            json::Json arguments, json::Json rationale,
                                            InvokeOptions options = {});

// The agent tool "invoke_mcp_tool" behind every "mcp__" call. Its arguments: "alias",
// "arguments", "rationale" and "mcp_access_policy" ("read_only", the default, or
// "mutating_with_authorization"); it runs on the request's loaded tools.
Tool mcp_invocation_tool(
    std::chrono::milliseconds call_timeout = std::chrono::seconds(MCP_TIMEOUT_SECONDS));

// The approval prompt's details: server, tool, redacted arguments on one JSON line, an empty line
// and the reason; cut to 4000 code points plus "… [truncated]". The server and tool names are
// the server's choice: shown quoted when they would not show as they are (a line feed, a
// control, format or bidirectional character, invalid UTF-8), so that they cannot add lines.
std::string format_mcp_invocation(std::string_view server_name, std::string_view tool_name,
                                  const json::Json& arguments, std::string_view rationale = "");

// (server, tool, the arguments' canonical text with every object's keys sorted): equal for
// equal calls whatever the order of their keys.
McpInvocation mcp_invocation_signature(std::string_view server_name, std::string_view tool_name,
                                       const json::Json& arguments);

// None when the call may go ahead, else the denial text for the model. Throws std::runtime_error
// when nobody can approve (an unattended run, no application).
aio::Awaitable<std::optional<std::string>> authorize_mcp_invocation(SessionStore* state,
                                                                    json::Json metadata,
                                                                    json::Json arguments,
                                                                    std::string rationale);

// Whether the tool's own server declared it read-only (readOnlyHint: true in its listing).
bool is_read_only_tool(const json::Json& metadata);

// The rationale redacted and cut to 160 code points, without a marker.
std::string bounded_rationale_display(std::string_view rationale);

}  // namespace vilmep::ai::mcp_bridge
