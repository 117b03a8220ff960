// The three backend relay clients: the only network path to the language models.
//
//   json::Json payload = co_await openai_relay(request, std::nullopt, "GPT_6_LUNA_HIGH");
//   json::Json payload = co_await generic_relay(LlmFamily::ANTHROPIC, request, Seconds(120), n);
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
#include "vilmep/seconds.hpp"

namespace vilmep::ai {

struct GeminiRelayReply {
  json::Json response;  // the generate-content response (the payload without the two members)
  json::Json usage;     // the usage record, or null
};

aio::Awaitable<GeminiRelayReply> gemini_relay(
    json::Json params, std::optional<Seconds> proxy_timeout = std::nullopt,
    std::optional<std::string> llm_model_name = std::nullopt);

aio::Awaitable<json::Json> openai_relay(json::Json call_params,
                                        std::optional<Seconds> proxy_timeout = std::nullopt,
                                        std::optional<std::string> llm_model_name = std::nullopt);

aio::Awaitable<json::Json> generic_relay(LlmFamily llm_family, json::Json call_params,
                                         std::optional<Seconds> proxy_timeout = std::nullopt,
                                         std::optional<std::string> llm_model_name = std::nullopt);

// The Gemini request as plain JSON: a deep copy of `params`, which must be an object. Throws
// std::invalid_argument "Input must be a dictionary, but got <type>" for anything else, and
// "Unsupported type found during conversion: <type>" for a value that has no JSON form (binary
// or discarded); both are logged at error level first.
json::Json params_to_dict(const json::Json& params);

namespace internal {

// The time-out of one relay call: `proxy_timeout` when given (0 included), else the
// token-based time-out of the request part `input`, plus `system_instruction` when that is not
// empty, both counted for `model` (a text; anything else counts as kDefaultTokenModel).
Seconds relay_timeout(std::optional<Seconds> proxy_timeout, const json::Json& input,
                      const json::Json& system_instruction, const json::Json& model);

// A time-out in seconds as the relay messages write it: 600 s -> "600", 30.5 s -> "30.5".
std::string format_timeout(Seconds timeout);

}  // namespace internal

}  // namespace vilmep::ai
