/*
 * Turns usage and outcome reports into named analytics events and sends them without holding up
 * the caller. The track functions choose an event name, a user and parameters and pass them to
 * record, which hands a send_to_google_analytics coroutine to a background task. That coroutine
 * wraps the event in a payload, logs it and awaits the backend function, and a failed send ends
 * there as a warning. The code here keeps no state between events.
 */
#include "vilmep/account/analytics.hpp"

#include <cmath>
#include <exception>

#include <fmt/format.h>

#include "base/aio/aio.hpp"
#include "base/log/logging.hpp"
#include "base/text/pynum.hpp"

#include "vilmep/account/firebase.hpp"
#include "vilmep/account/firebase_settings.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/session/background_tasks.hpp"

namespace vilmep {

namespace {

constexpr std::string_view kClientId = "vilmep_console";

// Starts the send of one event and returns.
void record(std::string event_name, const OptionalUserId& user_id,
            std::optional<json::Json> params = std::nullopt) {
  // The coroutine and the task label both need the name, so `event_name` is copied rather than
  // moved: the order in which arguments are evaluated is not fixed, and a move could leave the
  // label without it.
  background_task(send_to_google_analytics(event_name, user_id, std::move(params)),
                  "analytics " + event_name);
}

// Builds a JSON object from key and value pairs. Elements of an initializer list are const, so
// each value is copied here even when the caller moved it into the list. A repeated key keeps its
// last value.
json::Json params_of(std::initializer_list<std::pair<const char*, json::Json>> entries) {
  json::Json params = json::Json::object();
  for (const auto& [key, value] : entries)
    params[key] = value;
  return params;
}

// A missing text becomes an explicit JSON null, so the parameter's key is still sent.
json::Json text_or_null(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

// The developer rate as a float with two decimals, or nullopt when it cannot be read.
std::optional<double> dev_rate_value(const json::Json& dev_rate) {
  std::optional<double> value;
  if (dev_rate.is_number()) value = dev_rate.get<double>();
  if (dev_rate.is_string()) value = text::parse_float(dev_rate.get<std::string>());
  // JSON has no form for NaN or infinity, so they are dropped here. A text such as "1.239" passes
  // and is rounded to 1.24 below.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  try {
    return text::round_half_even(*value, 2);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// The parameters are taken by value so that the coroutine's frame owns them: record returns while
// the send may still be waiting.
aio::Awaitable<void> send_to_google_analytics(std::string event_name,
                                              std::optional<std::string> user_id,
                                              std::optional<json::Json> params) {
  logging::Logger& log = logging::get_logger();
  try {
    json::Json event = json::Json::object();
    event["name"] = event_name;
    event["params"] = params ? std::move(*params) : json::Json::object();
    json::Json payload = json::Json::object();
    payload["measurement_id"] = ga_measurement_id();
    payload["client_id"] = kClientId;
    payload["events"] = json::Json::array({std::move(event)});
    if (user_id) payload["user_id"] = *user_id;
    // The payload is logged before the call because the call moves it away.
    log.info("Sending analytics event '{}' with payload: {}", event_name,
             json::dumps_line(payload));
    co_await trigger_function(std::string(enum_value(FirebaseFunction::ANALYTICS)),
                              std::move(payload));
  } catch (const std::exception& e) {
    log.log(logging::kWarning,
            fmt::format("Failed to send analytics event '{}': {}", event_name, e.what()),
            logging::Logger::current_exception_text());
  } catch (...) {
    // A cancellation that reaches this handler is thrown on, so that the task can end as
    // cancelled; other errors go on to the warning.
    aio::rethrow_if_cancelled();
    log.log(logging::kWarning,
            fmt::format("Failed to send analytics event '{}': unknown error", event_name),
            logging::Logger::current_exception_text());
  }
}

// Dashes are changed before the filter runs, since the filter would delete them. For example,
// "//dev-rate 2" becomes "//dev_rate 2", then "dev_rate 2", and the filter drops the space to give
// "dev_rate2".
std::string sanitise_command(std::string_view command) {
  std::string dashed(command);
  for (char& c : dashed) {
    if (c == '-') c = '_';
  }
  std::string_view rest = dashed;
  while (!rest.empty() && rest.front() == '/')
    rest.remove_prefix(1);
  std::string out;
  for (char c : rest) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') out.push_back(c);
  }
  return out;
}

// A command with nothing left after cleaning, such as "/", is sent as plain "vm_cmd_".
void track_command(std::string_view command, const OptionalUserId& user_id) {
  record("vm_cmd_" + sanitise_command(command), user_id);
}

void track_startup() {
  record("vm_startup", std::nullopt);
}

void track_login_success(const OptionalUserId& user_id) {
  record("vm_login_success", user_id);
}

void track_login_failure(std::string reason) {
  record("vm_login_fail", std::nullopt, params_of({{"reason", std::move(reason)}}));
}

void track_add_funds_success(const OptionalUserId& user_id, json::Json amount) {
  record("vm_add_funds_success", user_id, params_of({{"amount", std::move(amount)}}));
}

// Both keys are sent on every call, with null for a missing reason, whereas
// track_auto_topup_failure leaves out what is null.
void track_add_funds_failure(const OptionalUserId& user_id, json::Json amount,
                             std::optional<std::string> reason) {
  record("vm_add_funds_fail", user_id,
         params_of({{"amount", std::move(amount)}, {"reason", text_or_null(reason)}}));
}

void track_auto_topup_success(const OptionalUserId& user_id, json::Json amount) {
  // Without parameters the event still carries an empty "params" object, which
  // send_to_google_analytics fills in.
  if (amount.is_null()) return record("vm_auto_top_up_success", user_id);
  record("vm_auto_top_up_success", user_id, params_of({{"amount", std::move(amount)}}));
}

void track_auto_topup_failure(const OptionalUserId& user_id, json::Json amount,
                              std::optional<std::string> reason) {
  // The object is built step by step because params_of would send every key it is given. With both
  // values missing it stays empty, which gives the same payload as an event without parameters.
  json::Json params = json::Json::object();
  if (!amount.is_null()) params["amount"] = std::move(amount);
  if (reason) params["reason"] = std::move(*reason);
  record("vm_auto_top_up_failure", user_id, std::move(params));
}

void track_payment_details_success(const OptionalUserId& user_id) {
  record("vm_payment_details_success", user_id);
}

void track_payment_details_failure(const OptionalUserId& user_id, json::Json reason) {
  record("vm_payment_details_fail", user_id, params_of({{"reason", std::move(reason)}}));
}

void track_feedback_success(const OptionalUserId& user_id) {
  record("vm_feedback_success", user_id);
}

void track_feedback_failure(std::string reason) {
  record("vm_feedback_fail", std::nullopt, params_of({{"reason", std::move(reason)}}));
}

void track_init_success(const OptionalUserId& user_id) {
  record("vm_init_success", user_id);
}

void track_init_failure(const OptionalUserId& user_id, std::string reason) {
  record("vm_init_fail", user_id, params_of({{"reason", std::move(reason)}}));
}

void track_goal_success(const OptionalUserId& user_id) {
  record("vm_goal_success", user_id);
}

void track_goal_failure(const OptionalUserId& user_id, std::string reason) {
  record("vm_goal_fail", user_id, params_of({{"reason", std::move(reason)}}));
}

void track_low_balance(const OptionalUserId& user_id) {
  record("vm_low_balance", user_id);
}

void track_dev_rate_update(const OptionalUserId& user_id, const json::Json& dev_rate) {
  const std::optional<double> value = dev_rate_value(dev_rate);
  if (!value) return;
  record("vm_dev_rate_update", user_id, params_of({{"dev_rate", *value}}));
}

void track_model_failover(const OptionalUserId& user_id, std::string model_name,
                          std::string model_family, std::int64_t fail_count) {
  record("vm_model_failover", user_id,
         params_of({{"model_name", std::move(model_name)},
                    {"model_family", std::move(model_family)},
                    {"fail_count", fail_count}}));
}

void track_all_models_fail(const OptionalUserId& user_id) {
  record("vm_all_models_fail", user_id);
}

// A missing value does not remove its key, so each event of this kind has the same five
// parameters.
void track_llm_stats(const OptionalUserId& user_id, json::Json input_tokens,
                     json::Json output_tokens, json::Json duration,
                     std::optional<std::string> model_name, std::string llm_family) {
  record("vm_llm_stats", user_id,
         params_of({{"input_tokens", std::move(input_tokens)},
                    {"output_tokens", std::move(output_tokens)},
                    {"duration", std::move(duration)},
                    {"model_name", text_or_null(model_name)},
                    {"llm_family", std::move(llm_family)}}));
}

}  // namespace vilmep
