#include "base/text/pynum.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/text/pystr.hpp"

namespace text {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y;
         });
}

// Removes a leading '+' or '-' from v; answers whether it was '-'.
bool take_sign(std::string_view& v) {
  if (v.empty() || (v.front() != '+' && v.front() != '-')) return false;
  const bool negative = v.front() == '-';
  v.remove_prefix(1);
  return negative;
}

// Appends the decimal digits at s[i...] to `out`, skipping single underscores that stand
// between two digits; advances i and answers the number of digits read.
std::size_t read_digits(std::string_view s, std::size_t& i, std::string& out) {
  std::size_t count = 0;
  while (i < s.size()) {
    if (is_digit(s[i])) {
      out.push_back(s[i++]);
      ++count;
    } else if (s[i] == '_' && count > 0 && i + 1 < s.size() && is_digit(s[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  return count;
}

// For a well-formed decimal number that std::from_chars found out of range: whether it is too
// large (rather than too small). Its decimal exponent decides.
bool is_overflow(std::string_view number) {
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::size_t i = e + 1;
    const bool negative = number[i] == '-';
    if (number[i] == '+' || negative) ++i;
    for (; i < number.size(); ++i)
      exponent = std::min(exponent * 10 + (number[i] - '0'), 100000L);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  // The leading non-zero digit stands at 10^(point - first - 1), one less when behind the point.
  const long position =
      static_cast<long>(point) - static_cast<long>(first) - (first < point ? 1 : 0);
  return exponent + position > 0;
}

void group_thousands(std::string& number, std::size_t begin, std::size_t int_digits) {
  for (std::size_t k = int_digits; k > 3; k -= 3)
    number.insert(begin + k - 3, 1, ',');
}

// The exact decimal expansion of a finite x ("-0.125", "1024"), without exponent.
std::string exact_decimal(double x) {
  int binary_exponent = 0;
  std::frexp(x, &binary_exponent);
  const int fraction_digits = std::max(0, std::numeric_limits<double>::digits - binary_exponent);
  std::string out(fraction_digits + 2 + std::numeric_limits<double>::max_exponent10 + 2, '\0');
  auto r = std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed,
                         fraction_digits);
  out.resize(r.ptr - out.data());
  return out;
}

}  // namespace

std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";

  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, r.ptr - buf);  // "-1.2345e+02"
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const int exponent = std::stoi(std::string(sci.substr(e + 1)));

  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits(mantissa);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());

  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    const int magnitude = std::abs(exponent);
    out.append(exponent < 0 ? "e-" : "e+");
    if (magnitude < 10) out.push_back('0');
    out.append(std::to_string(magnitude));
    return out;
  }
  if (exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
    return out;
  }
  const auto int_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    out.append(digits);
    out.append(int_digits - digits.size(), '0');
    out.append(".0");
    return out;
  }
  out.append(digits, 0, int_digits);
  out.push_back('.');
  out.append(digits, int_digits);
  return out;
}

std::optional<double> parse_float(std::string_view s) {
  const std::string stripped = strip(s);
  std::string_view v = stripped;
  const bool negative = take_sign(v);
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_ascii_case(v, "inf") || equals_ignoring_ascii_case(v, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (equals_ignoring_ascii_case(v, "nan"))
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  std::string number;
  std::size_t i = 0;
  std::size_t digits = read_digits(v, i, number);
  if (i < v.size() && v[i] == '.') {
    number.push_back('.');
    ++i;
    digits += read_digits(v, i, number);
  }
  if (digits == 0) return std::nullopt;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    number.push_back('e');
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) number.push_back(v[i++]);
    if (read_digits(v, i, number) == 0) return std::nullopt;
  }
  if (i != v.size()) return std::nullopt;

  double value = 0;
  auto r = std::from_chars(number.data(), number.data() + number.size(), value);
  if (r.ec == std::errc::result_out_of_range) {
    value = is_overflow(number) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (r.ec != std::errc() || r.ptr != number.data() + number.size()) {
    return std::nullopt;
  }
  return sign * value;
}

std::optional<std::int64_t> parse_int(std::string_view s, int base) {
  if (base != 0 && (base < 2 || base > 36))
    throw std::invalid_argument("int() base must be >= 2 and <= 36, or 0");
  const std::string stripped = strip(s);
  std::string_view v = stripped;
  const bool negative = take_sign(v);

  bool prefixed = false;
  if (v.size() >= 2 && v[0] == '0') {
    const char p = static_cast<char>(v[1] | 0x20);
    const int prefix_base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (prefix_base != 0 && (base == 0 || base == prefix_base)) {
      base = prefix_base;
      prefixed = true;
      v.remove_prefix(2);
    }
  }
  bool only_zeros_allowed = false;
  if (base == 0) {
    base = 10;
    only_zeros_allowed = !v.empty() && v[0] == '0';  // base 0 refuses "010"
  }
  // After a prefix one underscore may come before the first digit ("0x_ff").
  if (prefixed && !v.empty() && v[0] == '_') v.remove_prefix(1);

  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63
               : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  bool any_digit = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '_') {
      if (!any_digit || i + 1 == v.size() || v[i + 1] == '_') return std::nullopt;
      continue;
    }
    int digit = 99;
    if (is_digit(c))
      digit = c - '0';
    else if (c >= 'a' && c <= 'z')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      digit = c - 'A' + 10;
    if (digit >= base) return std::nullopt;
    if (only_zeros_allowed && digit != 0) return std::nullopt;
    if (magnitude > (limit - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
      return std::nullopt;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    any_digit = true;
  }
  if (!any_digit) return std::nullopt;
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

double round_half_even(double x, int ndigits) {
  // Python's limits: beyond them the result is x itself, or zero.
  constexpr int kMaxDigits = 323;
  constexpr int kMinDigits = -308;
  if (!std::isfinite(x) || x == 0.0 || ndigits > kMaxDigits) return x;
  if (ndigits < kMinDigits) return 0.0 * x;

  const std::string exact = exact_decimal(x);
  const bool negative = exact.front() == '-';
  std::string digits = exact.substr(negative ? 1 : 0);
  const std::size_t point = std::min(digits.find('.'), digits.size());
  if (point < digits.size()) digits.erase(point, 1);

  // Keep the digits down to 10^-ndigits; the rest decides the rounding.
  const long keep = static_cast<long>(point) + ndigits;
  if (keep >= static_cast<long>(digits.size())) return x;
  std::string kept;
  if (keep >= 0) {
    kept = digits.substr(0, static_cast<std::size_t>(keep));
    const std::string_view rest = std::string_view(digits).substr(static_cast<std::size_t>(keep));
    bool up = rest[0] > '5';
    if (rest[0] == '5') {
      const bool above_half = rest.find_first_not_of('0', 1) != std::string_view::npos;
      const bool last_odd = !kept.empty() && (kept.back() - '0') % 2 == 1;
      up = above_half || last_odd;
    }
    if (up) {
      std::size_t k = kept.size();
      while (k > 0 && kept[k - 1] == '9')
        kept[--k] = '0';
      if (k == 0)
        kept.insert(kept.begin(), '1');
      else
        ++kept[k - 1];
    }
  }
  if (kept.empty()) kept = "0";
  std::string scaled = (negative ? "-" : "") + kept + "e" + std::to_string(-ndigits);
  double value = 0;
  auto r = std::from_chars(scaled.data(), scaled.data() + scaled.size(), value);
  if (r.ec == std::errc::result_out_of_range)
    throw std::overflow_error("rounded value too large to represent");
  return value;
}

std::string format_fixed(double x, int decimals) {
  if (decimals < 0) throw std::invalid_argument("negative number of decimals");
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::string out(
      static_cast<std::size_t>(decimals) + std::numeric_limits<double>::max_exponent10 + 4, '\0');
  auto r =
      std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, decimals);
  out.resize(r.ptr - out.data());
  return out;
}

std::string format_grouped(double x, int decimals) {
  std::string out = format_fixed(x, decimals);
  if (!std::isfinite(x)) return out;
  const std::size_t begin = out.front() == '-' ? 1 : 0;
  const std::size_t point = std::min(out.find('.'), out.size());
  group_thousands(out, begin, point - begin);
  return out;
}

std::string format_int_grouped(std::int64_t n) {
  std::string out = std::to_string(n);
  const std::size_t begin = n < 0 ? 1 : 0;
  group_thousands(out, begin, out.size() - begin);
  return out;
}

}  // namespace text
