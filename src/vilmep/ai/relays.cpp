/*
 * Sends model requests to one of three backend functions and books what the replies cost. The
 * entry points share one path: require_sign_in, internal::relay_timeout, call_backend,
 * count_usage, record_stats. The time-out has to be worked out before the parameters are moved
 * into the request, since it is derived from them. Envelopes differ: Gemini parameters form the
 * request itself, while the other two travel under "call_params". Session state supplies the
 * sign-in token and the user id for the statistics.
 */
#include "vilmep/ai/relays.hpp"

#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/http/error.hpp"
#include "base/log/logging.hpp"
#include "base/text/pynum.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/account/firebase.hpp"
#include "vilmep/ai/llm.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::ai {
namespace {

// What one relay says of itself in its messages, and where it calls.
struct Relay {
  FirebaseFunction function;
  const char* not_signed_in;
  // Ends in a space because the formatted seconds and an "s" are appended: a 45 s limit gives
  // "Gemini proxy timed out after 45s".
  const char* timeout_prefix;
  // Used for the log line only, followed by the caught error's text; the thrown error carries
  // `failure` instead.
  const char* error_prefix;
  const char* failure;
};

constexpr Relay kGemini{FirebaseFunction::GEMINI_RELAY,
                        "User not authenticated. Cannot call Gemini proxy.",
                        "Gemini proxy timed out after ",
                        "Error calling Gemini proxy function: ", "Failed to call Gemini proxy"};
constexpr Relay kOpenAI{FirebaseFunction::OPENAI_RELAY,
                        "User not authenticated. Cannot call OpenAI proxy.",
                        "OpenAI proxy timed out after ",
                        "Error calling OpenAI proxy function: ", "Failed to call OpenAI proxy"};
constexpr Relay kGeneric{FirebaseFunction::GENERIC_RELAY,
                         "User not authenticated. Cannot call generic proxy.",
                         "Generic proxy timed out after ",
                         "Error calling generic proxy function: ", "Failed to call generic proxy"};

// A named constant lets count_usage choose between two const references without copying the usage
// record.
const json::Json kNull = nullptr;

void require_sign_in(const Relay& relay) {
  const auto& token = get_state().auth.firebase_id_token;
  // Checks only that a non-empty token is present; it does not look at whether the token has
  // expired.
  if (!token || token->empty()) throw std::runtime_error(relay.not_signed_in);
}

// The fallback stands in for a missing key or a map that is not an object. A member that is
// present but null comes back as null, so callers must still cope with that.
json::Json member_or(const json::Json& map, const char* key, json::Json fallback) {
  if (!map.is_object()) return fallback;
  auto it = map.find(key);
  return it == map.end() ? fallback : *it;
}

// The reply's "payload" and the call's duration in whole seconds.
struct RelayReply {
  // Always an object once call_backend has returned, which the Gemini relay needs for its erase
  // calls.
  json::Json payload;
  std::int64_t duration = 0;
};

// One backend call with the failure mapping of the relays: a time-out becomes
// VilmepTimeoutError, any other error the relay's failure message; the caught error stays
// nested. Cancellation passes untouched.
aio::Awaitable<RelayReply> call_backend(Relay relay, json::Json request, Seconds timeout) {
  logging::Logger& log = logging::get_logger();
  // The steady clock is used so that a change of the system time during the call cannot distort
  // the duration.
  const auto start = std::chrono::steady_clock::now();
  json::Json reply;
  try {
    TriggerOptions options;
    options.use_auth_token = true;
    options.timeout = timeout;
    reply = co_await trigger_function(std::string(enum_value(relay.function)), std::move(request),
                                      std::move(options));
  } catch (const std::exception& e) {
    // A time-out can arrive in two forms, as an HTTP error of the time-out kind or as
    // aio::TimeoutError; both must give the same exception type.
    const auto* http_error = dynamic_cast<const http::Error*>(&e);
    const bool timed_out = (http_error && http_error->kind() == http::ErrorKind::kTimeout) ||
                           dynamic_cast<const aio::TimeoutError*>(&e);
    if (timed_out) {
      const std::string message = relay.timeout_prefix + internal::format_timeout(timeout) + "s";
      log.warning("{}", message);
      std::throw_with_nested(VilmepTimeoutError(message));
    }
    // The original text goes to the log here, because the exception thrown next has only the fixed
    // message. throw_with_nested has to run inside this handler to capture the caught error.
    log.log(logging::kError, relay.error_prefix + std::string(e.what()),
            logging::Logger::current_exception_text());
    std::throw_with_nested(std::runtime_error(relay.failure));
  }
  const Seconds elapsed = std::chrono::steady_clock::now() - start;
  RelayReply out;
  // Rounds to the nearest second, with halves going to the even number in the default rounding
  // mode: 2.5 becomes 2, 3.5 becomes 4 and 0.4 becomes 0.
  out.duration = static_cast<std::int64_t>(std::nearbyint(elapsed.count()));
  // The key is tested before the indexing below, since operator[] on a mutable object would insert
  // a null "payload" when there is none.
  if (!reply.is_object() || !reply.contains("payload")) {
    throw std::runtime_error("the relay reply has no \"payload\"");
  }
  out.payload = std::move(reply["payload"]);
  if (!out.payload.is_object())
    throw std::runtime_error("the relay reply's payload is not an object");
  co_return out;
}

// Adds the usage record to the session totals (a missing or empty one only warns).
void count_usage(const json::Json& usage) {
  update_usage_if_available(json::is_truthy(usage) ? usage : kNull);
}

// Records the model statistics of a reply that came with a usage record.
void record_stats(const json::Json& usage, std::int64_t duration,
                  const std::optional<std::string>& model_name, std::string family) {
  if (!json::is_truthy(usage)) return;
  // A token count missing from the record is passed on as null, which keeps "unknown" apart from a
  // real 0.
  track_llm_stats(get_state().auth.user_id, member_or(usage, "input_tokens", nullptr),
                  member_or(usage, "output_tokens", nullptr), duration, model_name,
                  std::move(family));
}

// Rebuilds the value recursively, so one unsupported value at whatever depth fails the whole
// conversion and no partial copy is returned.
json::Json convert_value(const json::Json& value) {
  switch (value.type()) {
    case json::Json::value_t::object: {
      json::Json out = json::Json::object();
      for (auto it = value.begin(); it != value.end(); ++it)
        out[it.key()] = convert_value(it.value());
      return out;
    }
    case json::Json::value_t::array: {
      json::Json out = json::Json::array();
      for (const json::Json& item : value)
        out.push_back(convert_value(item));
      return out;
    }
    case json::Json::value_t::binary:
    case json::Json::value_t::discarded: {
      const std::string message =
          std::string("Unsupported type found during conversion: ") + value.type_name();
      logging::get_logger().error("{}", message);
      throw std::invalid_argument(message);
    }
    // Listing the plain kinds without a default label lets a compiler's switch warning point out a
    // kind added later.
    case json::Json::value_t::null:
    case json::Json::value_t::string:
    case json::Json::value_t::boolean:
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned:
    case json::Json::value_t::number_float:
      return value;
  }
  return value;
}

}  // namespace

namespace internal {

Seconds relay_timeout(std::optional<Seconds> proxy_timeout, const json::Json& input,
                      const json::Json& system_instruction, const json::Json& model) {
  if (proxy_timeout) return *proxy_timeout;
  // The view points into `model`, which outlives both counts because the caller holds it for the
  // whole call.
  const std::optional<std::string_view> model_name =
      model.is_string() ? std::optional<std::string_view>(model.get_ref<const std::string&>())
                        : std::nullopt;
  // Both counts are added before the lookup: 1000 input tokens and 200 for the instruction ask for
  // the time-out of 1200, not for the sum of two time-outs.
  std::int64_t tokens = count_input_tokens(input, model_name);
  if (json::is_truthy(system_instruction))
    tokens += count_input_tokens(system_instruction, model_name);
  return std::chrono::seconds(get_timeout_for_tokens(static_cast<double>(tokens)));
}

std::string format_timeout(Seconds timeout) {
  const double seconds = timeout.count();
  // Infinity equals its own floor, so it needs the explicit finite test. The 1e15 bound keeps the
  // cast well inside the 64-bit range; 0.0 prints as "0", while 1e15 itself goes to float_repr.
  if (std::isfinite(seconds) && seconds == std::floor(seconds) && std::fabs(seconds) < 1e15) {
    return fmt::format("{}", static_cast<std::int64_t>(seconds));
  }
  return text::float_repr(seconds);
}

}  // namespace internal

json::Json params_to_dict(const json::Json& params) {
  // Needed at the top level because convert_value alone would also accept a list or a plain value.
  if (!params.is_object()) {
    const std::string message =
        std::string("Input must be a dictionary, but got ") + params.type_name();
    logging::get_logger().error("{}", message);
    throw std::invalid_argument(message);
  }
  return convert_value(params);
}

aio::Awaitable<GeminiRelayReply> gemini_relay(json::Json params,
                                              std::optional<Seconds> proxy_timeout,
                                              std::optional<std::string> llm_model_name) {
  require_sign_in(kGemini);
  json::Json request = params_to_dict(params);
  // Placed beside the model parameters, where it replaces a member of the same name that `params`
  // may have held.
  if (llm_model_name) request["llm_model_name"] = *llm_model_name;
  const json::Json config = member_or(request, "config", json::Json::object());
  const Seconds timeout = internal::relay_timeout(
      proxy_timeout, member_or(request, "contents", json::Json::array()),
      member_or(config, "system_instruction", nullptr), member_or(request, "model", nullptr));

  RelayReply reply = co_await call_backend(kGemini, std::move(request), timeout);
  // Copied out before the erase below removes it from the payload; the copy serves the totals, the
  // statistics and the answer.
  json::Json usage = member_or(reply.payload, "vilmep_billing", nullptr);
  reply.payload.erase("sdk_http_response");
  reply.payload.erase("vilmep_billing");
  count_usage(usage);
  record_stats(usage, reply.duration, llm_model_name, "GEMINI");
  co_return GeminiRelayReply{std::move(reply.payload), std::move(usage)};
}

aio::Awaitable<json::Json> openai_relay(json::Json call_params,
                                        std::optional<Seconds> proxy_timeout,
                                        std::optional<std::string> llm_model_name) {
  require_sign_in(kOpenAI);
  // Must run before call_params is moved into the envelope; afterwards "input" and "model" could
  // no longer be relied on. The null stands for the system instruction, so only "input" is
  // counted.
  const Seconds timeout =
      internal::relay_timeout(proxy_timeout, member_or(call_params, "input", json::Json::array()),
                              nullptr, member_or(call_params, "model", nullptr));
  json::Json request = json::Json::object();
  request["call_params"] = std::move(call_params);
  if (llm_model_name) request["llm_model_name"] = *llm_model_name;

  RelayReply reply = co_await call_backend(kOpenAI, std::move(request), timeout);
  const json::Json usage = member_or(reply.payload, "vilmep_billing", nullptr);
  count_usage(usage);
  record_stats(usage, reply.duration, llm_model_name, "OPENAI");
  // `payload` is a member of a local, not a local itself, so without std::move it would be copied
  // into the answer.
  co_return std::move(reply.payload);
}

aio::Awaitable<json::Json> generic_relay(LlmFamily llm_family, json::Json call_params,
                                         std::optional<Seconds> proxy_timeout,
                                         std::optional<std::string> llm_model_name) {
  require_sign_in(kGeneric);
  const Seconds timeout = internal::relay_timeout(
      proxy_timeout, member_or(call_params, "messages", json::Json::array()), nullptr,
      member_or(call_params, "model", nullptr));
  // One string serves both the envelope and the statistics, so the two always name the same
  // family.
  const std::string family(enum_name(llm_family));
  json::Json request = json::Json::object();
  request["llm_family"] = family;
  request["call_params"] = std::move(call_params);
  if (llm_model_name) request["llm_model_name"] = *llm_model_name;

  RelayReply reply = co_await call_backend(kGeneric, std::move(request), timeout);
  const json::Json usage = member_or(reply.payload, "vilmep_billing", nullptr);
  count_usage(usage);
  record_stats(usage, reply.duration, llm_model_name, family);
  co_return std::move(reply.payload);
}

}  // namespace vilmep::ai
