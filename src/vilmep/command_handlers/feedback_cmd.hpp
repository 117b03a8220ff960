// /feedback: takes one free-text message from the signed-in user and stores it as a new document
// of the Firestore collection "feedback" with the user's id and e-mail address and a UTC time
// stamp, then reports the outcome and records an analytics event.
//
//   background_task(command_handlers::feedback_cmd(context), "feedback");   // from the dispatcher
//
// The text is stripped and cut to its first kMaxFeedbackLength code points; a blank text writes
// nothing. Cancellation (the reset key) and errors end the command quietly or with one red line;
// the input box is handed back however it ends, once the prompt was shown. Loop thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep {
struct AuthState;
}  // namespace vilmep

namespace vilmep::command_handlers {

inline constexpr std::size_t kMaxFeedbackLength = 5000;

aio::Awaitable<void> feedback_cmd(CommandContext context);

// The typed fields of a feedback document from `auth`'s user: email, user_id, created_at, feedback,
// read, follow_up, in that order.
json::Json feedback_document(const AuthState& auth, const std::string& feedback,
                             std::chrono::system_clock::time_point now);

// `time` in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string utc_timestamp_millis(std::chrono::system_clock::time_point time);

}  // namespace vilmep::command_handlers
