// The automatic top-up payment and the reading of payment replies.
#include <exception>
#include <stdexcept>
#include <string>

#include "base/http/error.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/account/firebase.hpp"
#include "vilmep/billing/balance.hpp"
#include "vilmep/billing/money.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/session/console_output.hpp"

namespace vilmep {

namespace {

// The automatic payment's answers to the backend's failure codes.
constexpr PaymentCodeRow kAutoChargeCodes[] = {
    {"card_error",
     "\nError: There was a problem using your provided card, please update your card details "
     "using the /payment-details.",
     "card_error"},
    {"stripe_error", "\nError: Stripe was not able to process this transaction.", "stripe_error"},
    {"pending_balance", kPendingBalanceMessage, "balance_update_error"},
    {"missing_payment_details", kMissingPaymentDetailsMessage, "missing_payment_details"},
    {"cooldown", "\nError: Automatic payment not allowed within the cooldown period.", "cooldown"},
    {"wait_timeout", "\nError: Timed out waiting for another instance to take the payment.",
     "wait_timeout"},
};

// Shared wording for a reply without success, an error code missing from the table, and a failure
// that came with no error reply.
std::string failure_line(double amount) {
  return "\nAutomatic payment of " + format_usd(amount) + " was unsuccessful.";
}

// Prints what an error reply of the payment means and records the failure.
void report_error_reply(const std::optional<PaymentResult>& body,
                        const std::optional<std::string>& user_id, double amount) {
  // A null code is what a body without one yields, so it takes the same generic path below as a
  // reply whose body could not be read.
  if (body && json::is_truthy(body->response_code)) {
    // The table supplies message and reason together. A code it does not list gives a null row, so
    // the user sees the plain failure line and the event says "unknown".
    const PaymentCodeRow* row = find_payment_code(kAutoChargeCodes, body->response_code);
    cout(row ? row->message : failure_line(amount), "red");
    track_auto_topup_failure(user_id, amount, row ? row->reason : "unknown");
    return;
  }
  cout(kPaymentNotProcessed, "red");
  track_auto_topup_failure(user_id, amount, "unknown");
}

}  // namespace

json::Json payment_request(const std::optional<std::string>& user_id) {
  json::Json request = json::Json::object();
  // The key is written even without an id, as an explicit null, so the request has the same shape
  // either way.
  request["user_id"] = user_id ? json::Json(*user_id) : json::Json(nullptr);
  return request;
}

aio::Awaitable<json::Json> call_payment_function(FirebaseFunction function, json::Json request) {
  TriggerOptions options;
  // The token is requested through this option, so callers pass none. That is why exec_auto_charge
  // uses its own id_token only for reading the balance.
  options.use_auth_token = true;
  co_return co_await trigger_function(std::string(enum_value(function)), std::move(request),
                                      options);
}

const PaymentCodeRow* find_payment_code(std::span<const PaymentCodeRow> rows,
                                        const json::Json& code) {
  // The code comes straight from a reply and may have any JSON type; only a non-empty string goes
  // on to the comparison.
  if (!code.is_string() || !json::is_truthy(code)) return nullptr;
  for (const PaymentCodeRow& row : rows) {
    // The pointer refers into the caller's rows and is valid only as long as that array lives.
    if (code == row.code) return &row;
  }
  return nullptr;
}

PaymentResult read_payment_result(const json::Json& record) {
  if (!record.is_object()) throw std::invalid_argument("the payment reply is not an object");
  PaymentResult result;
  auto success = record.find("success");
  // The type is tested before the value is taken, so 1 or "true" counts as not successful instead
  // of raising.
  result.success = success != record.end() && success->is_boolean() && success->get<bool>();
  auto payload = record.find("payload");
  // Without a payload the success flag still stands; the balance stays none and the code null.
  if (payload == record.end()) return result;
  if (!payload->is_object())
    throw std::invalid_argument("the payment reply's payload is no object");
  // A null balance counts as absent. So 12.5 is stored, null leaves none, and "12.5" throws.
  if (auto balance = payload->find("balance"); balance != payload->end() && !balance->is_null()) {
    if (!balance->is_number()) throw std::invalid_argument("the payment balance is not a number");
    result.balance = balance->get<double>();
  }
  if (auto code = payload->find("response_code"); code != payload->end())
    result.response_code = *code;
  return result;
}

// More lenient than read_payment_result because exec_auto_charge calls it after its handlers,
// where an exception would reach the gate. `success` is left false.
std::optional<PaymentResult> read_payment_error_body(std::string_view body) {
  std::optional<json::Json> record = json::try_parse(body);
  if (!record || !record->is_object()) return std::nullopt;
  PaymentResult result;
  auto payload = record->find("payload");
  if (payload == record->end()) return result;
  if (!payload->is_object()) return std::nullopt;
  if (auto code = payload->find("response_code"); code != payload->end())
    result.response_code = *code;
  // A balance of the wrong type is dropped without rejecting the record: {"response_code":
  // "card_error", "balance": "5"} still reports the card error.
  if (auto balance = payload->find("balance"); balance != payload->end() && balance->is_number())
    result.balance = balance->get<double>();
  return result;
}

aio::Awaitable<std::string> balance_text(std::optional<double> balance,
                                         std::optional<std::string> user_id,
                                         std::optional<std::string> id_token) {
  // The fresh reading fills only this coroutine's own copy. The caller's balance stays none, so
  // check_balance reads it again for its decision.
  if (!balance) balance = co_await get_user_balance(std::move(user_id), std::move(id_token));
  co_return balance ? format_usd_grouped(*balance) : std::string("(unavailable)");
}

aio::Awaitable<std::optional<double>> exec_auto_charge(std::optional<std::string> user_id,
                                                       std::optional<std::string> id_token,
                                                       double amount) {
  json::Json request = payment_request(user_id);
  request["amount"] = amount;
  request["is_auto_charge"] = true;

  // Both outlive the try block: the handlers only note what happened, and the reporting follows
  // once they are done.
  std::optional<double> balance;
  std::optional<std::string> error_body;
  try {
    const json::Json record =
        co_await call_payment_function(FirebaseFunction::TAKE_PAYMENT, std::move(request));
    const PaymentResult result = read_payment_result(record);
    balance = result.balance;
    if (!result.success) {
      cout(failure_line(amount), "red");
      track_auto_topup_failure(user_id, amount, "unknown");
      // A balance sent along with a refusal is still returned, which saves check_balance another
      // read.
      co_return balance;
    }
    const std::string shown = co_await balance_text(balance, user_id, id_token);
    // Here another instance took the payment, so the balance is shown but no top-up success is
    // recorded for this one.
    if (result.response_code == "waited") {
      const StyledText waited = {{"\nWaited for another instance to take the payment. "},
                                 {"Your current balance is now: "},
                                 {shown, "green"}};
      cout(waited);
    } else {
      const StyledText done = {{"\nAutomatic payment of "},
                               {format_usd(amount), "green"},
                               {" has been processed successfully! Your current balance is now: "},
                               {shown, "green"}};
      cout(done);
      track_auto_topup_success(user_id, amount);
    }
    co_return balance;
  } catch (const http::StatusError& e) {
    // The body is copied because the exception ends with its handler. Having a value here also
    // marks the failure as an error reply, which may carry a code.
    error_body = e.body();
  } catch (const std::exception&) {
    // Reported below, like a refused payment.
  }
  if (error_body) {
    const std::optional<PaymentResult> body = read_payment_error_body(*error_body);
    report_error_reply(body, user_id, amount);
    // None here makes check_balance read the balance itself before it decides.
    co_return body ? body->balance : std::nullopt;
  }
  cout(failure_line(amount), "red");
  track_auto_topup_failure(user_id, amount, "unknown");
  co_return balance;
}

}  // namespace vilmep
