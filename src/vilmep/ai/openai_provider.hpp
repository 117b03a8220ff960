// The OpenAI provider's agent loop (Responses-style requests through the OpenAI relay), with the
// built-in tools given by the caller. call_openai_llm (providers.hpp) is this loop on
// TOOL_MAPPING(); tests hand in tools of their own.
//
//   ProviderReply r = co_await call_openai(call, context, &my_tools);   // call: a ModelCall
//
// Without a response format and without tools: one request, its answer text (even "") and the
// reply's own usage record. Otherwise the turn loop: the first request offers the tools
// (submit_result first when a format is asked for) with "tool_choice" "auto"; each reply's
// function calls run, and their outputs go back in the next request, chained by
// "previous_response_id" (a reply without an id: the history, that reply's function calls and
// their outputs are sent instead). It ends with the accepted final answer, with a non-empty text
// answer when no format is asked for, with VilmepInvalidResponseError at the third reply in a row
// that is neither (the earlier ones get a reminder), or with ai::NoAnswerError after
// `call.params.max_tool_calls` turns. From the second request on, the goal's thinking boost sends
// the boost model, with its own settings and name. Nothing is caught: relay failures reach the
// caller as the relay threw them. Loop thread only.
#pragma once

#include "base/aio/awaitable.hpp"

#include "vilmep/ai/model_call.hpp"

namespace vilmep::ai::tools {
class ToolMapping;
}

namespace vilmep::ai::openai {

// `call`, `context` and `tool_mapping` (null: TOOL_MAPPING()) must outlive the call.
aio::Awaitable<ProviderReply> call_openai(const ModelCall& call, RequestContext& context,
                                          const tools::ToolMapping* tool_mapping);

}  // namespace vilmep::ai::openai
