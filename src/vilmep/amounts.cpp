/*
 * Reads, checks and cuts amounts through a double and its decimal text. Typed text and JSON values
 * go through the same bound, and each has a companion test that tells a value refused for its size
 * from one that is no amount at all, so the caller can pick the right message.
 */
#include "vilmep/amounts.hpp"

#include <cmath>

#include "base/text/pynum.hpp"

namespace vilmep {

namespace {

bool within_limits(double amount) {
  return std::isfinite(amount) && std::fabs(amount) <= kMaxAmount;
}

}  // namespace

std::optional<double> parse_amount(std::string_view text) {
  std::optional<double> amount = text::parse_float(text);
  if (!amount || !within_limits(*amount)) return std::nullopt;
  return amount;
}

bool is_over_amount_limit(std::string_view text) {
  const std::optional<double> value = text::parse_float(text);
  if (!value || std::isnan(*value)) return false;
  // Overflowing text such as "1e400" reads as infinite but contains digits, while the word "inf"
  // has none.
  if (std::isinf(*value)) return text.find_first_of("0123456789") != std::string_view::npos;
  return std::fabs(*value) > kMaxAmount;
}

std::optional<double> amount_value(const json::Json& value) {
  if (!value.is_number()) return std::nullopt;
  const double amount = value.get<double>();
  if (!within_limits(amount)) return std::nullopt;
  return amount;
}

bool is_value_over_amount_limit(const json::Json& value) {
  if (!value.is_number()) return false;
  const double amount = value.get<double>();
  return !std::isnan(amount) && !within_limits(amount);
}

std::string amount_limit_text() {
  return "$" + text::format_grouped(kMaxAmount, 2);
}

std::string amount_over_limit(std::string_view what) {
  return std::string(what) + " is over the limit of " + amount_limit_text() + ".";
}

double cut_to_cents(double amount) {
  if (!std::isfinite(amount)) return amount;
  std::string digits = text::float_repr(amount);
  if (digits.find('e') != std::string::npos) {
    // Exponent forms are below 1e-4 (no whole cent) or at least 1e16 (no fraction).
    return std::fabs(amount) < 1 ? 0.0 : amount;
  }
  const std::size_t dot = digits.find('.');
  // Keeps the point and two digits: "12.345" has its point at 2 and shrinks to 5 characters,
  // "12.34"; "10.5" is short enough to stay.
  if (dot != std::string::npos && digits.size() > dot + 3) digits.resize(dot + 3);
  return text::parse_float(digits).value_or(amount);
}

}  // namespace vilmep
