// The Gemini provider's entry (call_gemini_llm, declared in vilmep/ai/providers.hpp) and its
// plain path: a request without tools and without an answer format is one relay request,
// offered Google Search and URL context when the caller asked for them; everything else goes
// to the tool loop (tool_loop.hpp), which never offers either.
//
//   ProviderReply reply = co_await call_gemini_text_out(call);   // call: a ModelCall
//   // reply.results == [text] ("" when the reply had none), reply.usage the relay's record
//
// call_gemini_llm passes the program's own errors (VilmepError and its kinds) through
// unchanged and cancellation untouched; any other failure is logged and rethrown as
// std::runtime_error "Problem using Gemini: <what>" with the failure nested, so a payment
// refusal (http::StatusError 402) stays findable in the chain. The plain path never applies
// the thinking boost. Loop thread only.
#pragma once

#include "base/aio/awaitable.hpp"

#include "vilmep/ai/model_call.hpp"

namespace vilmep::ai::gemini {

// Throws std::runtime_error "Problem with the response from Gemini." for a reply that is not a
// response object.
aio::Awaitable<ProviderReply> call_gemini_text_out(const ModelCall& call);

}  // namespace vilmep::ai::gemini
