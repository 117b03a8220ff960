// Scripted model replies for the backend stand-in's relay functions, in each provider's wire
// shape, so that whole agent loops run offline.
//
//   using namespace test_support::model_replies;
//   standin.script("openai_relay", relay_reply(responses_payload(
//       "resp_1", {responses_function_call("c1", "view_file", R"({"file": "a.txt"})")},
//       billing(10, 2, 0.01))));
//   standin.script("generic_relay", relay_reply(chat_payload("done", nullptr, billing(5, 1,
//   0.0)))); standin.script("gemini_relay", payment_refused());
//
// Every payload carries the usage record "vilmep_billing" the backend adds. A script file for
// the standalone stand-in holds the same replies as JSON (see load_reply_script).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/backend_standin.hpp"

namespace test_support::model_replies {

// {"input_tokens", "output_tokens", "cost"}.
Json billing(std::int64_t input_tokens, std::int64_t output_tokens, double cost);

// ---- Responses style (OpenAI) -------------------------------------------------------------
// {"type": "function_call", "call_id", "name", "arguments"}: `arguments` is the JSON text.
Json responses_function_call(const std::string& call_id, const std::string& name,
                             const std::string& arguments);
// {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text"}]}.
Json responses_message(const std::string& text);
// {"id" (left out when absent), "output": items, "vilmep_billing"}.
Json responses_payload(const std::optional<std::string>& id, std::vector<Json> output,
                       const Json& usage);

// ---- Chat-completions style (generic) -----------------------------------------------------
// {"id", "type": "function", "function": {"name", "arguments"}}.
Json chat_tool_call(const std::string& id, const std::string& name, const std::string& arguments);
// {"choices": [{"index": 0, "message": {"role": "assistant", "content", "tool_calls" (only when
// an array is given)}, "finish_reason"}], "vilmep_billing"}. `content` is a text or null.
Json chat_payload(const Json& content, const Json& tool_calls, const Json& usage);

// ---- Gemini -------------------------------------------------------------------------------
// {"function_call": {"name", "args"}} plus "thought_signature" when given.
Json gemini_function_call_part(const std::string& name, const Json& args,
                               const std::optional<std::string>& thought_signature = {});
// {"text": text}.
Json gemini_text_part(const std::string& text);
// {"candidates": [{"content": {"role": "model", "parts"}, "finish_reason": "STOP"}],
//  "usage_metadata": {"prompt_token_count", "candidates_token_count"}, "vilmep_billing"}.
Json gemini_payload(std::vector<Json> parts, const Json& usage);

// ---- Relay replies ------------------------------------------------------------------------
// 200 {"success": true, "payload": payload, "response_code": 200}.
StandinReply relay_reply(const Json& payload);
// The same reply, sent after `delay` (a stall: the stand-in's end cuts it short).
StandinReply stalled_reply(const Json& payload, std::chrono::milliseconds delay);
// 402, the backend's answer when the balance cannot pay.
StandinReply payment_refused();
// 200 whose body is not JSON.
StandinReply malformed_body();

// One reply of a script file entry:
//   {"payload": <payload>}                     relay_reply of it
//   {"status": 402, "json": <body>}            that JSON body
//   {"status": 200, "body": "<text>", "content_type": "text/plain"}   that text
// each with an optional "delay_ms". Throws std::invalid_argument for an entry that is not an
// object or holds more than one of "payload", "json" and "body".
StandinReply reply_from_script(const Json& entry);

// Queues the replies of a script document {"<route>": [<entry>, ...], ...} in order.
void load_reply_script(BackendStandin& standin, const Json& script);

}  // namespace test_support::model_replies
