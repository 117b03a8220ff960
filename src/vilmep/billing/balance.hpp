// The prepaid balance: reading it, the gate that paid work passes (with the automatic top-up
// from the saved payment method), the top-up payment itself, and the low-balance warnings.
//
//   BalanceCheck check = co_await check_balance();    // before paid work
//   co_await check_and_warn_low_balance();            // after a goal succeeded
//   std::optional<double> dollars = co_await get_user_balance(uid, token);
//
// The balance is read afresh from the account's billing document ("billing/<uid>") every time;
// nothing is cached. Reads never raise (an unreadable balance is none, logged on the root
// logger); the gate and the payment print their outcomes through cout and record analytics
// events. One automatic top-up runs at a time in the process: a gate that finds one under way
// waits for it and reads the balance again before it would charge. Just before it charges, the
// gate reads balance.auto_charge again from the user's settings file (another session may have
// turned it off): only `true` there, or no member at all, lets it charge.
//
// Loop thread only; cancellation passes through every operation untouched.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/enums.hpp"

namespace vilmep {

// The balance in dollars ("balance_musd" / 1e6, else "balance"), or none when it cannot be read.
aio::Awaitable<std::optional<double>> get_user_balance(std::optional<std::string> user_id,
                                                       std::optional<std::string> id_token);

// Whether a Stripe customer id ("cus_...") and payment-method id ("pm_...") are saved; false
// when the document cannot be read.
aio::Awaitable<bool> payment_details_provided(std::optional<std::string> user_id,
                                              std::optional<std::string> id_token);

// What the balance gate found.
enum class BalanceCheck {
  kEnough,        // paid work may go on
  kInsufficient,  // the balance is too low and no automatic top-up raised it
  kUnreadable,    // the balance could not be read: nothing is known about it
};

// The gate of paid work: kEnough when the balance is at least the trigger balance and
// MIN_BALANCE, or an automatic top-up (when switched on and a payment method is saved) brought it
// to at least MIN_BALANCE. Prints why not.
aio::Awaitable<BalanceCheck> check_balance();

// Whether check_balance answers kEnough.
aio::Awaitable<bool> ensure_balance();

// Advises adding funds when the balance is below DEFAULT_TRIGGER_BALANCE.
aio::Awaitable<void> check_and_warn_low_balance();

// Takes an automatic top-up of `amount` dollars, prints the outcome and records the analytics
// event. Answers the balance the backend reported, or none (the caller reads it again).
aio::Awaitable<std::optional<double>> exec_auto_charge(std::optional<std::string> user_id,
                                                       std::optional<std::string> id_token,
                                                       double amount);

// ---- Payment requests and replies, shared with the payment commands. ----

// A payment function's request map, {"user_id": <the id, or null>}; callers add the rest.
json::Json payment_request(const std::optional<std::string>& user_id);

// Sends `request` to `function` (take_payment, get_payment_details) with the session's ID token,
// refreshed when it is about to expire, and answers the decoded reply. Raises what
// trigger_function raises (http::StatusError carries an error reply's body).
aio::Awaitable<json::Json> call_payment_function(FirebaseFunction function, json::Json request);

// A failure code of the payment backend with its red message and analytics reason.
struct PaymentCodeRow {
  const char* code;
  const char* message;
  const char* reason;
};

inline constexpr const char* kPaymentNotProcessed = "\nError: The payment could not be processed.";
inline constexpr const char* kPendingBalanceMessage =
    "\nError: Your card was charged but we couldn't update your account balance right now. "
    "We'll resolve this shortly; apologies for the inconvenience.";
inline constexpr const char* kMissingPaymentDetailsMessage =
    "\nError: Payment details have not been setup, please use the /payment-details command to "
    "setup your card for payment.";

// The row whose code is exactly `code`; null for a missing, false or empty code and for codes
// the table does not list.
const PaymentCodeRow* find_payment_code(std::span<const PaymentCodeRow> rows,
                                        const json::Json& code);

// A payment function's result record: `success` only when it is JSON true; `balance` from the
// payload. Throws std::invalid_argument when the record or its payload is not an object or the
// balance is present but not a number.
struct PaymentResult {
  bool success = false;
  std::optional<double> balance;
  json::Json response_code;  // null when missing
};
PaymentResult read_payment_result(const json::Json& record);

// The record in the body of a payment's error reply (the code, and the balance when it is a
// number); none when the body is not JSON, not an object, or its payload is not an object.
std::optional<PaymentResult> read_payment_error_body(std::string_view body);

// "$1,234.50" for a balance; without one the balance is read again, "(unavailable)" when that
// fails too.
aio::Awaitable<std::string> balance_text(std::optional<double> balance,
                                         std::optional<std::string> user_id,
                                         std::optional<std::string> id_token);

}  // namespace vilmep
