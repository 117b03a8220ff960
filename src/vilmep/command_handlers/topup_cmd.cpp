/*
 * Adds funds by one of two roads after checking the amount. Without saved payment details it asks
 * for a checkout page; with them, or when the checkout reply reports success but brings no page,
 * it charges directly. run_checkout's boolean decides whether the charge still follows, so each of
 * its failures must answer true. Each road prints its own result, and the direct payment also
 * records it for analytics.
 */
#include "vilmep/command_handlers/topup_cmd.hpp"

#include <stdexcept>

#include "base/http/error.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/account/web_browser.hpp"
#include "vilmep/billing/balance.hpp"
#include "vilmep/billing/money.hpp"
#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/command_handlers/input_hand_back.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

namespace {

constexpr const char* kCheckoutFailed =
    "Failed to initiate checkout for payment details and fund addition.";
constexpr const char* kCheckoutIntro =
    "\nPlease complete the Stripe checkout to add funds to your account. If the Stripe page "
    "didn't automatically open, please click (or Ctrl+click) the link below:\n\n";

// The manual payment's answers to the backend's failure codes; any other code is "unknown".
constexpr PaymentCodeRow kManualPaymentCodes[] = {
    {"card_error",
     "\nError: There was a problem using your provided card, please update your card details "
     "using the /payment-details command and try again.",
     "card_error"},
    {"stripe_error",
     "\nError: Stripe was not able to process this transaction, please try again later.",
     "stripe_error"},
    {"pending_balance", kPendingBalanceMessage, "balance_update_error"},
    {"missing_payment_details", kMissingPaymentDetailsMessage, "missing_payment_details"},
};

// Falls back to the general message and "unknown" both when the body could not be read and when
// its code is not in the table. The reason sent to analytics can differ from the code:
// "pending_balance" is recorded as "balance_update_error".
void report_error_reply(const std::optional<PaymentResult>& body,
                        const std::optional<std::string>& user_id, double amount) {
  const PaymentCodeRow* row =
      body ? find_payment_code(kManualPaymentCodes, body->response_code) : nullptr;
  cout(row ? row->message : kPaymentNotProcessed, "red");
  track_add_funds_failure(user_id, amount, row ? row->reason : "unknown");
}

// What a checkout request came back with.
struct Checkout {
  std::optional<std::string> session_url;  // a page to open
  std::optional<std::string> error;        // the backend refused: the text to show
};

// Leaves both members empty when success is reported without a page, which is the signal to charge
// directly. So {"success": true} gives an empty Checkout, {"success": false, "payload":
// "Declined"} gives the error "Declined", and a session_url of 5 gives the fixed failure text, not
// an empty result.
Checkout read_checkout_reply(const json::Json& reply) {
  if (!reply.is_object()) throw std::invalid_argument("the checkout reply is not an object");
  auto payload = reply.find("payload");
  auto success = reply.find("success");
  if (success == reply.end() || !json::is_truthy(*success)) {
    // Only a text payload can be shown to the user; any other kind is replaced by the fixed
    // message.
    if (payload != reply.end() && payload->is_string())
      return {.error = payload->get<std::string>()};
    return {.error = kCheckoutFailed};
  }
  if (payload == reply.end()) return {};
  if (!payload->is_object()) throw std::invalid_argument("the checkout payload is not an object");
  auto url = payload->find("session_url");
  if (url == payload->end() || !json::is_truthy(*url)) return {};
  if (!url->is_string() || !is_openable_url(url->get_ref<const std::string&>()))
    return {.error = kCheckoutFailed};
  return {.session_url = url->get<std::string>()};
}

// Asks for a checkout page and opens it. Answers false when the payment road must be taken.
aio::Awaitable<bool> run_checkout(const AuthState& auth, double amount) {
  json::Json request = payment_request(auth.user_id);
  // The amount is what sets this request apart from the one payment_cmd sends to the same backend
  // function.
  request["amount"] = amount;
  Checkout checkout;
  try {
    const json::Json reply =
        co_await call_payment_function(FirebaseFunction::GET_PAYMENT_DETAILS, std::move(request));
    checkout = read_checkout_reply(reply);
  } catch (const std::exception& e) {
    logging::get_logger().error("Checkout request failed: {}", e.what());
    // Must be set here: an empty Checkout means "charge directly", so a failed request would
    // otherwise lead on to a payment.
    checkout.error = kCheckoutFailed;
  }
  if (checkout.error) {
    // The text may come from the backend, so control sequences are removed before it reaches the
    // terminal.
    cout("\nError: " + text::strip_control_sequences(*checkout.error), "red");
    // True although nothing was opened: the error has been shown, and no payment may follow it.
    co_return true;
  }
  if (!checkout.session_url) co_return false;
  co_await open_in_browser(*checkout.session_url);
  const StyledText message = {{kCheckoutIntro}, address_segment(*checkout.session_url)};
  cout(message);
  co_return true;
}

}  // namespace

// Charges the account and reports the result. The ids are taken by value, so the waits inside
// cannot leave them dangling or switch them to another sign-in.
aio::Awaitable<void> take_manual_payment(std::optional<std::string> user_id,
                                         std::optional<std::string> id_token, double amount) {
  json::Json request = payment_request(user_id);
  request["amount"] = amount;
  request["is_auto_charge"] = false;
  // Carries the body of an HTTP error status out of its handler. It stays empty for every other
  // exception, which then gets the general line at the end.
  std::optional<std::string> error_body;
  try {
    const json::Json record =
        co_await call_payment_function(FirebaseFunction::TAKE_PAYMENT, std::move(request));
    const PaymentResult result = read_payment_result(record);
    // A reply that arrives normally can still report failure; it is recorded as "unknown" without
    // a look at the code table, which serves HTTP error bodies only.
    if (!result.success) {
      cout("\nError: The payment could not be processed. Please try again later.", "red");
      track_add_funds_failure(user_id, amount, "unknown");
      co_return;
    }
    const std::string shown = co_await balance_text(result.balance, user_id, id_token);
    const StyledText message = {{"\nPayment of "},
                                {format_usd(amount), "green"},
                                {" has been processed successfully! Your current balance is now: "},
                                {shown, "green"}};
    cout(message);
    track_add_funds_success(user_id, amount);
    co_return;
  } catch (const http::StatusError& e) {
    error_body = e.body();
  } catch (const std::exception&) {
    // Reported below.
  }
  if (error_body) {
    report_error_reply(read_payment_error_body(*error_body), user_id, amount);
    co_return;
  }
  cout(kPaymentNotProcessed, "red");
  track_add_funds_failure(user_id, amount, "unknown");
}

aio::Awaitable<void> topup_cmd(CommandContext context, std::vector<std::string> words) {
  SessionStore& state = context.session;
  // Refused instead of taking the first word: "1 000" arrives as two words and would otherwise be
  // read as 1.
  if (words.size() > 1) {
    cout("\nError: /add-funds takes one amount; nothing was charged.", "red");
    cout(command_usage("/add-funds"), "white");
    co_return;
  }
  const std::optional<std::string> amount_str =
      words.empty() ? std::nullopt : std::optional(words.front());
  // A word can be present and still blank, so the trimmed text is tested as well.
  if (!amount_str || text::strip(*amount_str).empty()) {
    cout("\nPlease provide an amount.", "yellow");
    cout(command_usage("/add-funds"), "white");
    co_return;
  }
  const std::optional<double> amount = parse_amount(*amount_str);
  // Needs the failed parse first, and comes before the general refusal so that a number that is
  // too large is not called invalid.
  if (!amount && is_over_amount_limit(*amount_str)) {
    cout("\nError: " + amount_over_limit("Amount"), "red");
    co_return;
  }
  if (!amount) {
    cout("\nInvalid amount. Please enter a positive numeric value for the funds to add.", "red");
    co_return;
  }
  if (*amount < MIN_CHARGE) {
    cout("\nMinimum payment allowed is " + format_usd(MIN_CHARGE) + ".", "yellow");
    track_add_funds_failure(state.auth.user_id, *amount, "Amount too low");
    co_return;
  }
  // Cut once, so that the checkout request, the charge and the printed amount agree: 10.559
  // becomes 10.55 on either road.
  const double sanitised_amount = cut_to_cents(*amount);

  // The box is disabled only once the amount has passed, so the refusals above have nothing to
  // hand back.
  if (state.tui != nullptr) state.tui->disable_input("Adding funds");
  InputHandBack hand_back;
  const bool saved_method =
      co_await payment_details_provided(state.auth.user_id, state.auth.firebase_id_token);
  if (!saved_method) {
    // False lets control run on to the direct charge below, the same one used when a payment
    // method is saved.
    const bool done = co_await run_checkout(state.auth, sanitised_amount);
    if (done) co_return;
  }
  co_await take_manual_payment(state.auth.user_id, state.auth.firebase_id_token, sanitised_amount);
}

}  // namespace vilmep::command_handlers
