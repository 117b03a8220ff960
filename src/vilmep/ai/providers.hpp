// The three provider entry points a model attempt dispatches to.
//
//   ProviderReply r = co_await call_openai_llm(call, context);   // call: a ModelCall
//
// call_openai_llm serves OPENAI models (Responses style, through the OpenAI relay);
// call_gemini_llm serves GEMINI models (through the Gemini relay) and also reads the Gemini
// options of ModelParams; call_generic_llm (chat-completions style, through the generic relay)
// serves every other family and any model when a request forces the generic provider.
//
// Each runs its agent loop until the model answers: with the answer text in `results` when no
// response format was asked for, with the validated arguments of `submit_result` when one was;
// after ModelParams::max_tool_calls turns without an answer it prints "Maximum number of tool
// calls reached." and throws ai::NoAnswerError. The relay adds every reply's usage to the
// session totals before the provider returns. Cancellation, VilmepAbortChat, NoAnswerError and
// the tool loop's repeat-limit, invalid-response and invalid-final-answer errors reach the
// caller unchanged; a failed backend call reaches it with the backend's http::StatusError in its
// nested chain (402 when the backend refuses payment). Loop thread only.
#pragma once

#include "base/aio/awaitable.hpp"

#include "vilmep/ai/model_call.hpp"

namespace vilmep::ai {

aio::Awaitable<ProviderReply> call_openai_llm(const ModelCall& call, RequestContext& context);

aio::Awaitable<ProviderReply> call_generic_llm(const ModelCall& call, RequestContext& context);

aio::Awaitable<ProviderReply> call_gemini_llm(const ModelCall& call, RequestContext& context);

}  // namespace vilmep::ai
