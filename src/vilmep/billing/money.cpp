/*
 * Turns dollar amounts and hourly rates into display text; the digits come from the shared number
 * formatter, and this code adds the dollar sign.
 */
#include "vilmep/billing/money.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/text/pynum.hpp"

namespace vilmep {

std::string format_usd(double amount) {
  return fmt::format("${}", text::format_fixed(amount, 2));
}

std::string format_usd_grouped(double amount) {
  return fmt::format("${}", text::format_grouped(amount, 2));
}

std::string format_rate(double rate) {
  return text::format_fixed(rate, std::trunc(rate) == rate ? 0 : 2);
}

}  // namespace vilmep
