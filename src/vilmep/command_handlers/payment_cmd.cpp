/*
 * Turns one backend request into either an opened page or a failure report. The reply is first
 * reduced to a PageReply, whose non-empty URL selects the success path; that path prints the link
 * and leaves from inside the try. A refusal and a caught exception both fall through to the same
 * ending after the try, differing only in the reason handed to analytics.
 */
#include "vilmep/command_handlers/payment_cmd.hpp"

#include <stdexcept>
#include <string>

#include "vilmep/account/analytics.hpp"
#include "vilmep/account/firebase.hpp"
#include "vilmep/account/web_browser.hpp"
#include "vilmep/billing/balance.hpp"
#include "vilmep/billing/money.hpp"
#include "vilmep/command_handlers/input_hand_back.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

namespace {

constexpr const char* kFailure = "\nProblem opening Stripe page, try again later.";
constexpr const char* kIntro =
    "\nIf the Stripe page didn't automatically open, please click (or Ctrl+click) the link "
    "below:\n\n";
constexpr const char* kAutoChargeNote =
    "\nNote: By default, the app automatically takes a payment of $10 when your balance drops "
    "below $2. To adjust or disable this feature, please use the /auto-charge command.";
constexpr const char* kAddFundsNote =
    "\nYou can also use /add-funds to add funds to your account. ";

// The page to open, or the analytics reason why there is none (a refused request's payload,
// whatever JSON value it is).
struct PageReply {
  std::string session_url;
  json::Json failure_reason;
};

// Splits bad replies in two: a wrong shape throws, and payment_cmd uses the exception's text as
// the reason, while a refusal or an unusable URL comes back as a reason with session_url left
// empty. For example, {"success": false} gives "Failed to retrieve payment details.", and
// {"success": true} without a payload gives "No session URL".
PageReply read_page_reply(const json::Json& reply) {
  if (!reply.is_object()) throw std::invalid_argument("the payment details reply is not an object");
  auto payload = reply.find("payload");
  auto success = reply.find("success");
  // A missing "success" counts as a refusal, so a reply has to state success before its URL is
  // looked at.
  if (success == reply.end() || !json::is_truthy(*success)) {
    if (payload == reply.end()) return {.failure_reason = "Failed to retrieve payment details."};
    return {.failure_reason = *payload};
  }
  if (payload == reply.end()) return {.failure_reason = "No session URL"};
  if (!payload->is_object())
    throw std::invalid_argument("the payment details payload is no object");
  auto url = payload->find("session_url");
  if (url == payload->end() || !json::is_truthy(*url)) return {.failure_reason = "No session URL"};
  // The type test must come first, because get_ref throws for a value that is no string; the
  // number 5 passes the truth test above and is refused here.
  if (!url->is_string() || !is_openable_url(url->get_ref<const std::string&>()))
    return {.failure_reason = "Refused session URL"};
  return {.session_url = url->get<std::string>()};
}

}  // namespace

aio::Awaitable<void> payment_cmd(CommandContext context) {
  SessionStore& state = context.session;
  if (state.tui != nullptr) state.tui->disable_input("Opening Stripe page");
  // Lives in the coroutine frame until the command ends, so the early co_return and the failure
  // ending both pass through its destructor.
  InputHandBack hand_back;
  PageReply page;
  try {
    co_await ensure_valid_token();
    json::Json request = payment_request(state.auth.user_id);
    const json::Json reply =
        co_await call_payment_function(FirebaseFunction::GET_PAYMENT_DETAILS, std::move(request));
    page = read_page_reply(reply);
    if (!page.session_url.empty()) {
      // An exception from the browser call skips the link and the notes and ends in the failure
      // report, although a URL had arrived.
      co_await open_in_browser(page.session_url);
      const StyledText intro = {{kIntro}, address_segment(page.session_url)};
      cout(intro);
      cout(kAutoChargeNote);
      cout(kAddFundsNote);
      track_payment_details_success(state.auth.user_id);
      co_return;
    }
  } catch (const std::exception& e) {
    page.failure_reason = e.what();
  }
  cout(kFailure, "red");
  track_payment_details_failure(state.auth.user_id, page.failure_reason);
}

}  // namespace vilmep::command_handlers
