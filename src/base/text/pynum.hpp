// Python's number behaviour: float repr, float() and int() parsing, round() and the fixed and
// thousands-grouped formats.
//
// Amounts, costs and settings values are shown and written the way Python shows them, so these
// reproduce CPython byte for byte: shortest round-trip digits laid out as repr(float) does
// ("20.0", "1e-05", "1e+16"), rounding on the exact binary value with ties to even.
//
//   text::float_repr(0.1) == "0.1";  text::format_grouped(1234.5, 2) == "1,234.50";
//   text::parse_float(" 1_000.5\n") == 1000.5;  text::round_half_even(2.675, 2) == 2.67;
//
// Digits are ASCII only: Python's float() and int() also take other Unicode decimal digits,
// these do not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// repr(float): "inf", "-inf", "nan", otherwise the shortest digits that round-trip, in
// exponent form when the decimal exponent is below -4 or at least 16.
std::string float_repr(double x);

// float(str): surrounding Unicode whitespace, an optional sign, digits with single underscores
// between them, an optional fraction and exponent, or "inf", "infinity", "nan" in any case.
// Values beyond the range of double become infinity or zero as in Python. nullopt when invalid.
std::optional<double> parse_float(std::string_view s);

// int(str, base): surrounding Unicode whitespace, an optional sign, digits with single
// underscores between them; base 0 reads a 0x/0o/0b prefix (and refuses other leading zeros),
// bases 2, 8 and 16 accept their own prefix. nullopt when invalid or outside int64.
// Throws std::invalid_argument for a base other than 0 or 2..36.
std::optional<std::int64_t> parse_int(std::string_view s, int base = 10);

// round(x, ndigits): rounds the exact binary value of x to ndigits decimal places (negative
// ndigits round to tens, hundreds...), ties to even. Infinities and nan come back unchanged.
// Throws std::overflow_error when the rounded value is too large for a double.
double round_half_even(double x, int ndigits);

// f"{x:.{decimals}f}" ("inf", "-inf" and "nan" for non-finite values).
// Throws std::invalid_argument when decimals is negative.
std::string format_fixed(double x, int decimals);

// f"{x:,.{decimals}f}": as format_fixed with the integer digits grouped by commas.
std::string format_grouped(double x, int decimals);

// f"{n:,}".
std::string format_int_grouped(std::int64_t n);

}  // namespace text
