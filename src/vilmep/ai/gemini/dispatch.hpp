// Runs the function calls of one Gemini reply and answers them as function responses.
//
//   ToolCallOutcome out = co_await invoke_tool_calls(reply, enabled, format, policy, context);
//   if (out.final_answer) ... done ...
//   else { history += model turn (out.model_parts); history += user turn (out.tool_responses); }
//
// The calls run one after another, in reply order. With an answer format, "submit_result" is
// checked by result_checker (GEMINI shape) before anything else: an accepted answer stops the
// reply at once, a rejected one is answered with the corrective text. A name outside
// `enabled_tools` is refused without running; a registered agent tool runs through
// tool_dispatcher; an "mcp__" name runs invoke_mcp_tool through the same dispatcher. Every call
// handled gets exactly one response, {"output": ...} or {"error": ...}; a failing tool becomes
// an error text for the model. Only VilmepToolCallRepeatError, VilmepAbortChat, cancellation and
// failures outside the tool run (VilmepSubmitResultError, an unreadable reply) leave the
// dispatch. Loop thread only; `context` must outlive the call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"
#include "base/schema/record.hpp"

#include "vilmep/ai/request_context.hpp"
#include "vilmep/enums.hpp"

namespace vilmep::ai::gemini {

struct ToolCallOutcome {
  json::Json model_parts = json::Json::array();     // the reply's parts, exactly as received
  json::Json tool_responses = json::Json::array();  // one function-response part per call
  std::optional<json::Json> final_answer;           // the accepted submit_result arguments
};

aio::Awaitable<ToolCallOutcome> invoke_tool_calls(json::Json response,
                                                  std::vector<std::string> enabled_tools,
                                                  schema::RecordPtr response_format,
                                                  MCPAccessPolicy mcp_access_policy,
                                                  RequestContext& context);

}  // namespace vilmep::ai::gemini
