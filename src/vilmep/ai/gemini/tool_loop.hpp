// The Gemini function-calling loop: one relay request per turn, the whole conversation resent
// each time, until the model submits a valid final answer, answers in text where text will do,
// answers three times in a row without calling a tool where a final answer is required, or
// `max_tool_calls` turns have run (ai::NoAnswerError). The loop is the providers' shared
// run_turn_loop (turn_loop.hpp); this file gives it Gemini's wire shape.
//
//   ProviderReply reply = co_await call_gemini_tools(call, context);   // call: a ModelCall
//
// Each turn fetches the enabled names and loaded MCP tools afresh, offers their declarations,
// picks the model (the boost model while the goal record asks for it) and builds that model's
// configuration, sends, and runs the reply's calls. The model's turn goes back exactly as it
// came (an empty one is not sent back), followed by the function responses as one user turn.
// Results: [answer map] or [text] ("" when the reply had none), with the summed usage. A failure of
// a relay step is rethrown as std::runtime_error "Gemini API call failed during tool loop: <what>"
// with the failure nested; three replies without a tool call while a format is required raise
// VilmepInvalidResponseError. Loop thread only.
#pragma once

#include "base/aio/awaitable.hpp"

#include "vilmep/ai/model_call.hpp"
#include "vilmep/ai/turn_loop.hpp"

namespace vilmep::ai::gemini {

// The reminder's text, as a part of a "user" content.
inline constexpr std::string_view kSubmitReminder = kSubmitResultReminder;

// A call without a tool list runs with an empty one.
aio::Awaitable<ProviderReply> call_gemini_tools(const ModelCall& call, RequestContext& context);

}  // namespace vilmep::ai::gemini
