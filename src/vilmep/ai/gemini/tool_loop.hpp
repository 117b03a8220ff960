// The Gemini function-calling loop: one relay request per turn, the whole conversation resent
// each time, until the model submits a valid final answer, answers in text where text will do,
// answers three times in a row without calling a tool where a final answer is required, or
// `options.max_tool_calls` turns have run (ai::NoAnswerError). The loop is the providers' shared
// run_turn_loop (turn_loop.hpp); this file gives it Gemini's wire shape.
//
//   ProviderReply reply = co_await call_gemini_tools(model, prompt, options, std::nullopt,
//                                                    MCPAccessPolicy::READ_ONLY, context);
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

#include <optional>
#include <string>

#include "base/aio/awaitable.hpp"

#include "vilmep/ai/gemini/settings.hpp"
#include "vilmep/ai/model_params.hpp"
#include "vilmep/ai/turn_loop.hpp"
#include "vilmep/seconds.hpp"

namespace vilmep::ai::gemini {

// The reminder's text, as a part of a "user" content.
inline constexpr std::string_view kSubmitReminder = kSubmitResultReminder;

// `options.tool_names` must hold a list.
aio::Awaitable<ProviderReply> call_gemini_tools(LlmModel model, std::string prompt,
                                                GeminiOptions options,
                                                std::optional<Seconds> proxy_timeout,
                                                MCPAccessPolicy mcp_access_policy,
                                                RequestContext& context);

}  // namespace vilmep::ai::gemini
