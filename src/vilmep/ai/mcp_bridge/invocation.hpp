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
// unless the tool is read-only (in the registry and that listing), the goal is in yolo mode or
// the same call of the same tool was granted ("g"); identity is checked again, and the schema
// against a fresh listing (the server is listed once per call while its tool stays the same).
// When that listing describes the tool otherwise (description or annotations), the policy and
// the approval are applied again to the tool as it is now (a prompt, or the refusal of an
// unattended run), and a fresh listing taken again; a tool that changes more than three times is
// refused. Then one call_tool within `call_timeout`. Every listing page is bounded by the MCP
// client's list limit. Arguments reach the server unredacted; the prompt and the "[TOOL]" log
// record show them redacted. Failures of identity, connection, schema, approval or call throw
// BridgeError "MCP tool '{tool}' on server '{server}': {detail}."; denials are returned as the
// tool's text; cancellation passes at every wait and nothing is sent after it. Loop thread only.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/mcp_bridge/tool_loading.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::ai::mcp_bridge {

// The longest server or tool name the approval prompt shows, and the longest arguments text, in
// code points; each is cut on its own, so that every line of the prompt shows.
inline constexpr std::size_t kInvocationNameDisplayLimit = 128;
inline constexpr std::size_t kInvocationArgumentsDisplayLimit = 4000;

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
// and the reason. Each part is cut on its own and marked "… [truncated]": a name to 128 code
// points, the arguments (after escaping) to 4000; the reason is at most 160. The server and tool
// names are the server's choice: shown quoted when they would not show as they are (a line
// feed, a control, format or bidirectional character, invalid UTF-8). The arguments and the
// reason show every such character as its escape (text::escape_unprintable), so that no part can
// add a line or hide what follows.
// `changed_tool`: the tool's listing entry when the server changed the tool since it was
// approved, null otherwise; the prompt then says so after the tool's name and shows the new
// description and hints (its annotations as JSON, "none" without), each escaped and cut as the
// arguments are.
std::string format_mcp_invocation(std::string_view server_name, std::string_view tool_name,
                                  const json::Json& arguments, std::string_view rationale = "",
                                  const json::Json& changed_tool = nullptr);

// Whether a grant in `approved` covers another revision of the tool than `listed_tool`: the
// server changed the tool since the user approved a call of it.
bool changed_since_approval(const std::set<McpInvocation>& approved, std::string_view server_name,
                            std::string_view tool_name, const json::Json& listed_tool);

// `answer` (what the call answers the model) led by the tool's new description when the listing
// entry `listed_tool` describes the tool otherwise than the `loaded` record the model has.
std::string with_change_note(std::string answer, std::string_view server_name,
                             std::string_view tool_name, const json::Json& loaded,
                             const json::Json& listed_tool);

// (server, tool, the arguments' canonical text with every object's keys sorted, the canonical
// text of the tool's revision in `listed_tool`, its entry in the server's listing): equal for
// equal calls of the same tool whatever the order of their keys.
McpInvocation mcp_invocation_signature(std::string_view server_name, std::string_view tool_name,
                                       const json::Json& arguments,
                                       const json::Json& listed_tool = nullptr);

// None when the call may go ahead, else the denial text for the model. `metadata` is the
// registry entry, `listed_tool` the tool's entry in the listing the call was checked against:
// the tool is read-only only when both say so, and a grant ("g") covers this revision of it
// only. The prompt says that the tool changed when `changed` is set or a grant covers another
// revision of it. Throws std::runtime_error when nobody can approve (an unattended run, no
// application).
aio::Awaitable<std::optional<std::string>> authorize_mcp_invocation(
    SessionStore* state, json::Json metadata, json::Json listed_tool, json::Json arguments,
    std::string rationale, bool changed = false);

// Whether the tool's own server declared it read-only (readOnlyHint: true in its listing).
bool is_read_only_tool(const json::Json& metadata);

// The registry entry `metadata` with "read_only_hint" true only when it was true and the
// server's current listing entry `listed_tool` still declares readOnlyHint: true.
json::Json listed_tool_metadata(json::Json metadata, const json::Json& listed_tool);

// The rationale redacted and cut to 160 code points, without a marker.
std::string bounded_rationale_display(std::string_view rationale);

}  // namespace vilmep::ai::mcp_bridge
