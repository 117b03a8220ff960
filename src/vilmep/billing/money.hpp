// Dollar amounts of the billing code: reading typed amounts, cutting them to whole cents,
// showing them, and reading numbers out of settings and backend records.
//
//   std::optional<double> amount = parse_amount(" 19.99 ");   // 19.99; none for "inf", "abc"
//   double charged = cut_to_cents(*amount);                    // 19.99, not 19.98
//   format_usd(1500) == "$1500.00";  format_usd_grouped(1234.5) == "$1,234.50"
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

// The limit as refusals say it: "$90,000,000,000,000.00".
std::string amount_limit_text();

// `amount` cut toward zero to whole cents on its decimal value: 19.99 -> 19.99, 10.999 -> 10.99,
// 12.345 -> 12.34. Non-finite values come back unchanged.
double cut_to_cents(double amount);

// "$" and the amount with two decimals: $10.00, $-0.25, $1500.00.
std::string format_usd(double amount);
// As format_usd with thousands separators: $1,234.50.
std::string format_usd_grouped(double amount);

// An hourly rate as the rate displays show it: without decimals when it is whole ("100" for 100
// and 100.0), else with two ("87.50").
std::string format_rate(double rate);

// The value of a JSON number (not a boolean) that is finite and within kMaxAmount; none for
// anything else.
std::optional<double> amount_value(const json::Json& value);

}  // namespace vilmep
