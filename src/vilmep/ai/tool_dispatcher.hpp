// Runs one tool call of a language model: repeat blocking, the spinner's progress text, the tool
// itself (asynchronous tools on the loop, synchronous ones on a worker thread) and the output
// limit.
//
//   start_tool_call_session(context);                  // before each model attempt
//   std::string out = co_await tool_dispatcher(tool, arguments, context);
//
// A call identical to the one let through before it (same tool, same arguments in any key
// order) does not run: the second and third identical calls answer the refusal text, the fourth
// throws VilmepToolCallRepeatError. Calls of bind_mcp_tool are never refused; their output is
// limited as every tool's. MCP calls ("invoke_mcp_tool") are compared by the SHA-256 digest of
// their arguments, which is what the refusal shows, so credentials never appear in it.
//
// The spinner shows the tool's action while the call runs; when it ends, however it ends, the
// spinner's text is put back to what it was before the call, so a finished tool's action never
// lingers over the steps that follow.
//
// An output longer than TOOL_OUTPUT_CHAR_LIMIT code points is replaced by a short instruction.
// Everything the tool throws (cancellation and VilmepAbortChat included) reaches the caller
// unchanged. Loop thread only; the calls of one request run one at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai {

// Executes a tool function (sync or async) while enforcing output size limits and repeat-call
// detection. `arguments` must be an object (std::invalid_argument otherwise, after the repeat
// bookkeeping and the progress text). `context` is the request's own and must outlive the call.
aio::Awaitable<std::string> tool_dispatcher(Tool tool, json::Json arguments,
                                            RequestContext& context);

// The instruction that takes the place of an output longer than TOOL_OUTPUT_CHAR_LIMIT code
// points. Tools whose answer would be replaced by it may answer it without building the output.
std::string over_limit_text();

// Reset repeat tracking for the current tool call session.
void start_tool_call_session(RequestContext& context);

// The canonical text of an argument object: keys sorted by code point at every depth, no blanks,
// non-ASCII as \uXXXX escapes.
std::string serialize_tool_params(const json::Json& params);

// The repeat key: the canonical text, or for "invoke_mcp_tool" its SHA-256 digest in hex.
std::string repeat_tracking_params(std::string_view tool_name, std::string_view params_json);

// A template of the tool catalogue filled from the call's arguments. Returns the template
// unchanged when it names an unknown placeholder; throws std::invalid_argument when an argument
// has the wrong kind or the template is malformed.
std::string process_action_placeholders(std::string_view action, const json::Json& args);

// Line feeds become blanks; beyond 30 code points the text is cut to 30 and "..." appended.
std::string sanitize_arg(std::string_view arg);

}  // namespace vilmep::ai
