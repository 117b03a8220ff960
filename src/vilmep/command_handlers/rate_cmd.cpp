#include "vilmep/command_handlers/rate_cmd.hpp"

#include <charconv>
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

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether `s` is [+-]?(digits[.digits?]|.digits)([eE][+-]?digits)? in ASCII.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && is_digit(s[i]))
      ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

void show_rate() {
  const StyledText line = {{"\nDeveloper rate: ", "default"},
                           {fmt::format("${}/h", format_rate(get_dev_rate())), "green"}};
  cout(line);
  cout(command_usage("/dev-rate"), "white");
}

void record_update(const AuthState& auth, double rate) {
  try {
    track_dev_rate_update(auth.user_id, json::Json(rate));
  } catch (...) {
    aio::rethrow_if_cancelled();
  }
}

}  // namespace

std::optional<double> parse_rate(std::string_view text) {
  std::string trimmed = text::strip(text);
  if (!is_decimal_number(trimmed)) return std::nullopt;
  std::string_view number = trimmed;
  if (number.front() == '+') number.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

void rate_cmd(const CommandContext& context, const std::vector<std::string>& params) {
  if (params.empty()) {
    show_rate();
    return;
  }
  if (params.size() > 1) {
    cout(fmt::format("\n{}", command_usage("/dev-rate")), "red");
    return;
  }
  const std::optional<double> rate = parse_rate(params.front());
  // The bounds of the money commands: at most kMaxAmount, and at least a cent once cut to cents.
  if ((!rate && is_over_amount_limit(params.front())) || (rate && std::fabs(*rate) > kMaxAmount)) {
    cout("\nError: Developer rate is over the limit of $" + format_rate(kMaxAmount) + "/h.", "red");
    return;
  }
  if (!rate) {
    cout("\nError: Invalid developer rate. Please provide a positive numeric value", "red");
    return;
  }
  if (cut_to_cents(*rate) <= 0) {
    cout("\nError: Developer rate must be positive.", "red");
    return;
  }
  json::Json cfg = load_config_copy();
  cfg["dev_rate"] = *rate;
  if (!config::save_project_config(cfg, {{"dev_rate"}})) {
    cout("\nError: Failed to save developer rate.", "red");
    return;
  }
  cout("\nDeveloper rate set to $" + format_rate(*rate) + "/h.", "green");
  record_update(context.session.auth, *rate);
}

}  // namespace vilmep::command_handlers
