// The generic provider's parts: chat-completions request settings, reply readers and the tool
// layer of its turn loop. The entry point, call_generic_llm, is declared in providers.hpp.
//
//   json::Json settings = generic::set_model_params(LlmModel::CLAUDE_SONNET_5_5);
//   settings["tools"] = generic::generic_tool_schemas(enabled, mcp_schemas, format.get());
//   generic::ToolTurn turn = co_await generic::invoke_tool_calls(reply, enabled, format,
//                                                                policy, context);
//
// A request is the settings plus "tools", "tool_choice" "auto" and the whole conversation under
// "messages"; a reply's first choice holds the assistant message and its "tool_calls". Every
// tool call of a reply runs in order and is answered with one {"role": "tool", "tool_call_id",
// "content"} message; an accepted `submit_result` ends the reply's dispatch at once. A failing
// call becomes text for the model; only the repeat limit, the chat abort, cancellation,
// result_checker's own error and malformed replies leave the dispatch. Loop thread only.
#pragma once

#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"
#include "base/schema/record.hpp"

#include "vilmep/ai/request_context.hpp"
#include "vilmep/ai/turn_loop.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/models/model_catalog.hpp"

namespace vilmep::ai::generic {

// The reminder sent after a reply without tool calls when a response format is required.
using ai::kSubmitResultReminder;

// {"model", "temperature" (0 included), "reasoning_effort", "service_tier", "extra_body"} of
// `model`, each optional key only when the model sets it: the OpenAI reasoning effort before the
// Gemini thinking level, the OpenAI service tier before the Gemini one, and the OpenRouter
// routing {"provider": {"order": [p], "allow_fallbacks": false}} for an OPENROUTER model with a
// provider.
json::Json set_model_params(const LlmModelRoutes& route);
json::Json set_model_params(LlmModel model);

// The model a turn sends to: the boost model of `model` while the goal's thinking boost is set,
// else `model`.
LlmModel apply_thinking_boost(LlmModel model);

// The first choice's assistant message: {} when the reply has no "choices" or no "message".
// Throws std::runtime_error when "choices" is not a non-empty array or the choice or message is
// not an object.
const json::Json& first_message(const json::Json& completion);

// The message's "content" as the answer text: "" when it is absent or null.
json::Json output_text(const json::Json& completion);

// The message without its null-valued members. Throws std::invalid_argument for a non-object.
json::Json clean_message(const json::Json& message);

// The tools offered in one turn: the `submit_result` definition for `response_format` (when
// given) first, then the GENERIC_TOOL_SCHEMAS entries named in `enabled_tools` in catalogue
// order, then `mcp_schemas` as they are.
json::Json generic_tool_schemas(const std::vector<std::string>& enabled_tools,
                                const std::vector<json::Json>& mcp_schemas,
                                const schema::Record* response_format);

struct ToolTurn {
  // The cleaned assistant message (when not empty) and one tool message per answered call.
  json::Json messages = json::Json::array();
  // The accepted `submit_result` arguments, or null.
  json::Json final_answer;
};

// Runs the tool calls of `completion` one after another. `enabled_tools` are the names offered
// in the turn; `response_format` null means `submit_result` is an ordinary tool.
aio::Awaitable<ToolTurn> invoke_tool_calls(json::Json completion,
                                           std::vector<std::string> enabled_tools,
                                           schema::RecordPtr response_format,
                                           MCPAccessPolicy mcp_access_policy,
                                           RequestContext& context);

}  // namespace vilmep::ai::generic
