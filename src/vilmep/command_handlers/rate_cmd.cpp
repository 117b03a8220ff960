/*
 * Chooses by word count between showing the rate and setting it. A new rate passes a chain of
 * checks, each printing its own line and returning, so the configuration is copied only for a
 * value that is ready to be saved. Analytics comes last, after the confirmation, and has no say in
 * the outcome.
 */
#include "vilmep/command_handlers/rate_cmd.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/json/json.hpp"
#include "base/text/pynum.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/billing/dev_rate.hpp"
#include "vilmep/billing/money.hpp"
#include "vilmep/command_handlers/command_table.hpp"
#include "vilmep/command_handlers/settings_support.hpp"
#include "vilmep/config/settings_store.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::command_handlers {

namespace {

void show_rate() {
  const StyledText line = {{"\nDeveloper rate: ", "default"},
                           {fmt::format("${}/h", format_rate(get_dev_rate())), "green"}};
  cout(line);
  cout(command_usage("/dev-rate"), "white");
}

// Best effort: the rate is already saved, so a failing analytics call is dropped, while a
// cancellation caught by the same handler is passed on.
void record_update(const AuthState& auth, double rate) {
  try {
    track_dev_rate_update(auth.user_id, json::Json(rate));
  } catch (...) {
    aio::rethrow_if_cancelled();
  }
}

}  // namespace

void rate_cmd(const CommandContext& context, const std::vector<std::string>& params) {
  if (params.empty()) {
    show_rate();
    return;
  }
  if (params.size() > 1) {
    cout(fmt::format("\n{}", command_usage("/dev-rate")), "red");
    return;
  }
  // The bounds of every money value: at most kMaxAmount, and at least a cent once cut to cents;
  // the rate is stored as it is shown, in whole cents.
  const std::optional<double> typed = parse_amount(params.front());
  // Asked before the general refusal below, since both start from an empty parse result and the
  // limit has its own wording.
  if (!typed && is_over_amount_limit(params.front())) {
    cout("\nError: " + amount_over_limit("Developer rate"), "red");
    return;
  }
  if (!typed) {
    cout("\nError: Invalid developer rate. Please provide a positive numeric value", "red");
    return;
  }
  const double rate = cut_to_cents(*typed);
  // Tested after the cut, not before: 0.004 is above zero as typed but becomes 0 in whole cents.
  if (rate <= 0) {
    cout("\nError: Developer rate must be positive.", "red");
    return;
  }
  json::Json cfg = load_config_copy();
  cfg["dev_rate"] = rate;
  // Names "dev_rate" as the one member to write, although the whole map is passed.
  if (!config::save_project_config(cfg, {{"dev_rate"}})) {
    cout("\nError: Failed to save developer rate.", "red");
    return;
  }
  cout("\nDeveloper rate set to $" + format_rate(rate) + "/h.", "green");
  record_update(context.session.auth, rate);
}

}  // namespace vilmep::command_handlers
