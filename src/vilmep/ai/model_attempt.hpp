// One attempt with one model inside a model_gateway call: the provider of the model's family,
// the prompt prepared for it, and one automatic top-up with one retry when the backend refuses
// payment. Internal to the gateway.
#pragma once

#include "base/aio/awaitable.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/ai/model_call.hpp"
#include "vilmep/ai/model_gateway.hpp"

namespace vilmep::ai::detail {

// What the attempts of one gateway call share. Owned by the gateway's frame.
struct RequestState {
  RequestContext context;
  OptionalUserId user_id;
  // A top-up failed in this request: later refusals fail at once, without another charge.
  bool top_up_failed = false;
};

// The attempt: resets the tool loop's per-attempt state, dispatches, and on a payment refusal
// tops up once (at most one failed top-up per request) and retries once. Errors other than a
// cured refusal reach the caller unchanged; an uncured refusal becomes std::runtime_error
// "Insufficient balance, unable to continue." with the refusal nested.
aio::Awaitable<ProviderReply> invoke_with_retry(const ModelCall& call, RequestState& state);

// Dispatches to the provider of the model's family (the generic one when `call.use_generic`),
// with the prompt sanitised for it unless the history already ends with it.
aio::Awaitable<ProviderReply> invoke_llm(const ModelCall& call, RequestContext& context);

}  // namespace vilmep::ai::detail
