// The three backend relay clients: the only network path to the language models.
//
//   json::Json payload = co_await openai_relay(request, std::nullopt, "GPT_6_LUNA_HIGH");
//   json::Json payload = co_await generic_relay(LlmFamily::ANTHROPIC, request, 120.0, name);
//   GeminiRelayReply r = co_await gemini_relay(request, std::nullopt, "GEMINI_3_1_PRO");
//
// Each call checks that the user is signed in, wraps the request in the relay's envelope, takes
// `proxy_timeout` (absent: the token-based time-out of the request's input), makes one backend
// call through trigger_function, adds the reply's usage record ("vilmep_billing") to the session
// totals and records the model statistics. The OpenAI and generic relays answer the reply's
// "payload" object unchanged (still holding "vilmep_billing"); the Gemini relay removes
// "sdk_http_response" and "vilmep_billing" and answers the response beside the usage record.
//
// Failures: not signed in: std::runtime_error "User not authenticated. Cannot call <X> proxy.";
// a time-out: VilmepTimeoutError "<X> proxy timed out after <seconds>s"; any other error:
// std::runtime_error "Failed to call <X> proxy" with the caught error nested (so an
// http::StatusError 402 stays findable). Cancellation passes untouched. Loop thread only.
#pragma once

#include <optional>
#include <string>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/enums.hpp"

namespace vilmep::ai {

struct GeminiRelayReply {
  json::Json response;  // the generate-content response (the payload without the two members)
  json::Json usage;     // the usage record, or null
};

aio::Awaitable<GeminiRelayReply> gemini_relay(
    json::Json params, std::optional<double> proxy_timeout = std::nullopt,
    std::optional<std::string> llm_model_name = std::nullopt);

aio::Awaitable<json::Json> openai_relay(json::Json call_params,
                                        std::optional<double> proxy_timeout = std::nullopt,
                                        std::optional<std::string> llm_model_name = std::nullopt);

aio::Awaitable<json::Json> generic_relay(LlmFamily llm_family, json::Json call_params,
                                         std::optional<double> proxy_timeout = std::nullopt,
                                         std::optional<std::string> llm_model_name = std::nullopt);

}  // namespace vilmep::ai
