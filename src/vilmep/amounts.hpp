// The one rule for dollar amounts and hourly rates, whether typed in a command (/add-funds,
// /auto-charge, /dev-rate) or held by a setting (dev_rate in .vilmeprc, the balance amounts in
// ~/.vilmep.json): one number syntax, one bound, one wording for a value over it, and whole cents.
//
//   std::optional<double> amount = parse_amount(" 1_000.5 ");   // 1000.5; none for "inf", "abc"
//   if (is_over_amount_limit("1e400")) say(amount_over_limit("Developer rate"));
//   double stored = cut_to_cents(0.015);                          // 0.01: stored and shown alike
//
// Cents are cut on the amount's decimal value (its shortest decimal form, as Python prints it),
// never by multiplying in binary floating point, which would turn 19.99 into 19.98.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace vilmep {

// The largest amount taken: beyond it whole cents are no longer exact in a double.
inline constexpr double kMaxAmount = 9.0e13;

// A typed amount as Python's float() reads it (blanks around it, a sign, digits with single
// underscores between them, a fraction, an exponent); none for text that is no number, for
// infinities and not-a-number, and for amounts beyond kMaxAmount either way.
std::optional<double> parse_amount(std::string_view text);

// Whether `text` is a number that parse_amount refuses only for its size: beyond kMaxAmount
// either way, an exponent too large for a double included ("1e400"), though not "inf".
bool is_over_amount_limit(std::string_view text);

// The value of a JSON number (not a boolean) that is finite and within kMaxAmount; none for
// anything else.
std::optional<double> amount_value(const json::Json& value);

// Whether a setting's value is a number refused only for its size (beyond kMaxAmount, or a
// number too large for a double, which reads as infinite).
bool is_value_over_amount_limit(const json::Json& value);

// The limit as refusals say it: "$90,000,000,000,000.00".
std::string amount_limit_text();

// The one wording of a value over the limit, after the name of what it is:
//   amount_over_limit("Developer rate") == "Developer rate is over the limit of $90,000,...00."
std::string amount_over_limit(std::string_view what);

// `amount` cut toward zero to whole cents on its decimal value: 19.99 -> 19.99, 10.999 -> 10.99,
// 12.345 -> 12.34. Non-finite values come back unchanged.
double cut_to_cents(double amount);

}  // namespace vilmep
