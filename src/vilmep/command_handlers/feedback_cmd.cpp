/*
 * Prompts for a message, turns it into a document of typed fields and writes it with the user's
 * token. Control runs from feedback_cmd to ask_and_write, which trims and limits the text, and on
 * to write_feedback, which reports the outcome. Write errors are dealt with in write_feedback,
 * while cancellation and other errors travel up to the handlers in feedback_cmd.
 */
#include "vilmep/command_handlers/feedback_cmd.hpp"

#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/account/firebase.hpp"
#include "vilmep/account/login.hpp"
#include "vilmep/command_handlers/input_hand_back.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

namespace {

// A missing value keeps its field, with null under "stringValue", instead of dropping the field.
json::Json string_value(const std::optional<std::string>& value) {
  return {{"stringValue", value ? json::Json(*value) : json::Json()}};
}

// Steps that write the document: an error here is the write's failure, reported as such.
aio::Awaitable<void> write_feedback(AuthState& auth, json::Json document) {
  std::exception_ptr failure;
  try {
    co_await ensure_valid_token();
    // Read after ensure_valid_token has finished, so that a token renewed by it is the one sent.
    const std::string token = auth.firebase_id_token.value_or("");
    co_await create_document("feedback", std::nullopt, std::move(document), token);
    cout("\nThank you! Your feedback has been recorded.", "green");
    track_feedback_success(auth.user_id);
  } catch (...) {
    // The catch-all would also take a cancellation; this passes it on to feedback_cmd, so that it
    // is not reported as a failed write.
    aio::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (!failure) co_return;
  const std::string reason = aio::error_message(failure);
  cout("\nThere was an error recording your feedback.", "red");
  track_feedback_failure(reason);
}

aio::Awaitable<void> ask_and_write(SessionStore& session) {
  TerminalAppInterface* app = session.tui;
  const std::string answer = co_await app->wait_for_input();
  // Stripping comes before the length check, so surrounding blanks do not use up the limit. The
  // cut counts code points, not bytes, and so cannot split a multi-byte character.
  std::string feedback = text::strip(answer);
  if (text::cp_length(feedback) > kMaxFeedbackLength)
    feedback = text::cp_slice(feedback, 0, kMaxFeedbackLength);
  if (feedback.empty()) {
    cout("\nFeedback submission cancelled or empty.", "yellow");
    co_return;
  }
  json::Json document = feedback_document(session.auth, feedback, std::chrono::system_clock::now());
  app->disable_input("Submitting feedback");
  co_await write_feedback(session.auth, std::move(document));
}

}  // namespace

std::string utc_timestamp_millis(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<milliseconds>(time.time_since_epoch());
  // floor rounds down where a cast would round towards zero, which keeps the milliseconds in 0 to
  // 999 before 1970 too: -1 ms gives second -1 and 999 ms, printed as 1969-12-31T23:59:59.999Z.
  auto seconds_part = floor<seconds>(since_epoch);
  const auto millis = (since_epoch - seconds_part).count();
  const std::time_t whole = static_cast<std::time_t>(seconds_part.count());
  std::tm utc{};
  // gmtime_r fills the caller's struct, whereas gmtime returns a shared static one. Its years
  // count from 1900 and its months from 0, hence the additions below.
  gmtime_r(&whole, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

json::Json feedback_document(const AuthState& auth, const std::string& feedback,
                             std::chrono::system_clock::time_point now) {
  json::Json document = json::Json::object();
  document["email"] = string_value(auth.user_email);
  document["user_id"] = string_value(auth.user_id);
  document["created_at"] = {{"timestampValue", utc_timestamp_millis(now)}};
  document["feedback"] = {{"stringValue", feedback}};
  document["read"] = {{"booleanValue", false}};
  document["follow_up"] = {{"booleanValue", false}};
  return document;
}

aio::Awaitable<void> feedback_cmd(CommandContext context) {
  if (!is_logged_in()) {
    cout("\nYou need to be logged in to provide feedback.", "red");
    co_return;
  }
  cout("\nPlease enter your feedback (Ctrl+S or Ctrl+Enter to submit)", "default");
  context.session.workflow.input_mode = InputMode::WAITING_FOR_TEXT;
  // Built only after the login check, so that refusal does not go through it. It stands outside
  // the try block and therefore outlives the handlers: their messages are printed before the input
  // is handed back.
  InputHandBack hand_back;
  try {
    co_await ask_and_write(context.session);
  } catch (const aio::Cancelled&) {
    logging::get_logger().debug(
        "feedback_cmd was cancelled by user (Ctrl+R or programmatic abort).");
  } catch (const std::exception& e) {
    cout(std::string("\nAn error occurred during feedback processing: ") + e.what(), "red");
    logging::get_logger().exception("Error in feedback_cmd execution: {}", e.what());
  }
}

}  // namespace vilmep::command_handlers
