// The tools of an OpenAI (Responses-style) request and the running of a reply's function calls.
//
//   json::Json tools = openai::openai_tool_schemas(enabled, mcp_schemas, format);
//   openai::ToolCallsResult r = co_await openai::invoke_tool_calls(reply, enabled, options, ctx);
//   // r.outputs: one {"type": "function_call_output", "call_id", "output"} per executed call
//   // r.final_answer: the accepted submit_result arguments, or null
//
// Every "function_call" item of the reply runs in order, each awaited before the next. A call is
// answered with the tool's output or with a text for the model: undecodable arguments, a tool
// the request did not enable, an MCP tool no longer loaded, no such tool, or the tool's own
// failure. With a response format, "submit_result" is checked by result_checker: an accepted
// answer ends the dispatch at once (later calls neither run nor get answered), a rejected one is
// answered with the corrective text. Only VilmepToolCallRepeatError, VilmepAbortChat,
// VilmepSubmitResultError, cancellation and malformed replies (OpenAIReplyError) leave the
// dispatch. Arguments are parsed with the JSON reader's depth limit. Loop thread only.
#pragma once

#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"
#include "base/schema/record.hpp"

#include "vilmep/ai/request_context.hpp"
#include "vilmep/enums.hpp"

namespace vilmep::ai::tools {
class ToolMapping;
}

namespace vilmep::ai::openai {

// The request's "tools": the OpenAI submit_result entry when `response_format` is given, the
// enabled built-in tools in catalogue order, then `mcp_schemas` as given.
json::Json openai_tool_schemas(const std::vector<std::string>& enabled_tools,
                               const std::vector<json::Json>& mcp_schemas,
                               const schema::RecordPtr& response_format);

// Whether the MCP alias `tool_name` is loaded in this request and still registered.
bool is_loaded_mcp_tool_available(const std::string& tool_name, const RequestContext& context);

// The reply's "function_call" items in order (none when "output" is absent). Throws
// OpenAIReplyError when "output" is not a list or an item is not an object.
json::Json function_calls(const json::Json& response);

struct ToolCallOptions {
  // The record the final answer must match; null: submit_result is an ordinary tool.
  schema::RecordPtr response_format;
  MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY;
  // The built-in tools; null: TOOL_MAPPING(). Must outlive the dispatch.
  const tools::ToolMapping* tool_mapping = nullptr;
};

struct ToolCallsResult {
  json::Json outputs = json::Json::array();
  json::Json final_answer;  // null unless submit_result was accepted
};

// Runs the function calls of `response` that the request offered `enabled_tools` for.
aio::Awaitable<ToolCallsResult> invoke_tool_calls(json::Json response,
                                                  std::vector<std::string> enabled_tools,
                                                  ToolCallOptions options, RequestContext& context);

}  // namespace vilmep::ai::openai
