/*
 * Reads the balance over the network, then prints it together with the counters the session store
 * already holds. The input box is disabled first, the token is checked next, and only then is the
 * balance requested. A balance that could not be read does not stop the report: its place says so
 * in red, and a warning is logged at the end.
 */
#include "vilmep/command_handlers/usage_cmd.hpp"

#include <string>

#include "base/log/logging.hpp"
#include "base/text/pynum.hpp"

#include "vilmep/account/firebase.hpp"
#include "vilmep/billing/balance.hpp"
#include "vilmep/billing/dev_rate.hpp"
#include "vilmep/billing/money.hpp"
#include "vilmep/command_handlers/input_hand_back.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

namespace {

constexpr double kTokensPerUnit = 1000.0;
constexpr double kComfortableBalance = 5.0;

// Dividing as a double keeps the fraction: 1500 tokens become 1.5 and print as "1.50k", 40 print
// as "0.04k".
std::string thousands(std::int64_t tokens) {
  return text::format_grouped(static_cast<double>(tokens) / kTokensPerUnit, 2) + "k";
}

// Both limits are exclusive: exactly 5.00 is yellow, and a balance equal to
// DEFAULT_TRIGGER_BALANCE is already red. An empty optional means the read failed, which is kept
// apart from a real balance of zero.
StyledSegment balance_segment(const std::optional<double>& balance) {
  if (!balance) return {"(unavailable)", "red"};
  const char* colour = *balance > kComfortableBalance       ? "green"
                       : *balance > DEFAULT_TRIGGER_BALANCE ? "yellow"
                                                            : "red";
  return {format_usd_grouped(*balance), colour};
}

}  // namespace

aio::Awaitable<void> usage_cmd(CommandContext context) {
  SessionStore& state = context.session;
  if (state.tui != nullptr) state.tui->disable_input("Getting usage data");
  InputHandBack hand_back;
  co_await ensure_valid_token();
  // The auth fields are read only after ensure_valid_token has finished, so what it leaves in the
  // session is what gets sent.
  const std::optional<double> balance =
      co_await get_user_balance(state.auth.user_id, state.auth.firebase_id_token);

  const UsageState& usage = state.usage;
  cout("\nSession Stats:", "bold");
  cout("  Input tokens: " + thousands(usage.input_tokens), "default");
  cout("  Output tokens: " + thousands(usage.output_tokens), "default");
  cout("  Cost: $" + text::format_grouped(usage.session_cost, 2), "default");
  cout("\nEst. Savings:", "bold");
  cout("  Developer time: " + format_hours_to_h_m(usage.total_dev_time), "default");
  // Read once, so that the cost and the rate printed beside it agree: 1.5 hours at a rate of 100
  // give 150.
  const double rate = get_dev_rate();
  const StyledText cost = {{"  Developer cost: ", "white"},
                           {format_usd_grouped(usage.total_dev_time * rate), "bold green"},
                           {" @ $" + format_rate(rate) + "/h", "white"}};
  cout(cost);
  const StyledText current = {{"\nCurrent Balance: "}, balance_segment(balance)};
  cout(current);
  if (!balance) {
    logging::get_logger().warning(
        "Could not display balance for user {} in /usage command as "
        "retrieval failed.",
        state.auth.user_id.value_or("None"));
  }
}

}  // namespace vilmep::command_handlers
