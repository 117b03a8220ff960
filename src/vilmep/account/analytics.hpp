// Analytics events: what the user does and how the assistant performs. Each track_ function
// builds its event, starts the send as a background task (background_task of
// session/background_tasks.hpp, kept in the session's task set and cancelled at shutdown) and
// returns at once: recording an event never waits for the network and never fails its caller.
//
//   track_command("/add-funds", get_state().auth.user_id);   // event "vm_cmd_add_funds"
//   track_llm_stats(uid, 1200, 300, 4.2, "gpt-5", "openai");
//
// The send posts one record to the backend function "analytics" without an ID token:
//   {"measurement_id": <GA id>, "client_id": "vilmep_console",
//    "events": [{"name": <event>, "params": {...}}], "user_id": <only when given>}
// A failed send is logged as one warning on the root logger and dropped; nothing retries.
// Loop thread only (the functions need the running loop).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep {

using OptionalUserId = std::optional<std::string>;

// Sends one event. Never raises but cancellation: a failure is logged as the warning
// "Failed to send analytics event '<name>': <error>" with its stack.
aio::Awaitable<void> send_to_google_analytics(std::string event_name,
                                              std::optional<std::string> user_id = std::nullopt,
                                              std::optional<json::Json> params = std::nullopt);

// The command with "-" turned into "_", leading "/" removed and everything but a-z, 0-9 and "_"
// deleted ("/add-funds" -> "add_funds", "/Goal" -> "oal").
std::string sanitise_command(std::string_view command);

// Number values (`amount`, `dev_rate`) are JSON so that integers stay integers; a null amount or
// reason is sent as the event's table says.
void track_command(std::string_view command, const OptionalUserId& user_id);
void track_startup();
void track_login_success(const OptionalUserId& user_id);
void track_login_failure(std::string reason);
void track_add_funds_success(const OptionalUserId& user_id, json::Json amount);
void track_add_funds_failure(const OptionalUserId& user_id, json::Json amount,
                             std::optional<std::string> reason);
// Without parameters when `amount` is null.
void track_auto_topup_success(const OptionalUserId& user_id, json::Json amount);
// `amount` and `reason` each only when not null.
void track_auto_topup_failure(const OptionalUserId& user_id, json::Json amount,
                              std::optional<std::string> reason);
void track_payment_details_success(const OptionalUserId& user_id);
// `reason` is sent as given: a refused request's payload may be any JSON value.
void track_payment_details_failure(const OptionalUserId& user_id, json::Json reason);
void track_feedback_success(const OptionalUserId& user_id);
void track_feedback_failure(std::string reason);
void track_init_success(const OptionalUserId& user_id);
void track_init_failure(const OptionalUserId& user_id, std::string reason);
void track_goal_success(const OptionalUserId& user_id);
void track_goal_failure(const OptionalUserId& user_id, std::string reason);
void track_low_balance(const OptionalUserId& user_id);
// `dev_rate` is a number or a decimal text; it is sent as a float rounded to 2 places. Nothing is
// sent when it cannot be read as a finite number.
void track_dev_rate_update(const OptionalUserId& user_id, const json::Json& dev_rate);
void track_model_failover(const OptionalUserId& user_id, std::string model_name,
                          std::string model_family, std::int64_t fail_count);
void track_all_models_fail(const OptionalUserId& user_id);
// The numbers are sent as given (null when the usage record lacks them); a missing model name
// is sent as null.
void track_llm_stats(const OptionalUserId& user_id, json::Json input_tokens,
                     json::Json output_tokens, json::Json duration,
                     std::optional<std::string> model_name, std::string llm_family);

}  // namespace vilmep
