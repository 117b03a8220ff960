// Dollar amounts of the billing code: the one rule for reading and bounding them
// (vilmep/amounts.hpp) and showing them.
//
//   std::optional<double> amount = parse_amount(" 19.99 ");   // 19.99; none for "inf", "abc"
//   double charged = cut_to_cents(*amount);                    // 19.99, not 19.98
//   format_usd(1500) == "$1500.00";  format_usd_grouped(1234.5) == "$1,234.50"
#pragma once

#include <string>

#include "vilmep/amounts.hpp"

namespace vilmep {

// "$" and the amount with two decimals: $10.00, $-0.25, $1500.00.
std::string format_usd(double amount);
// As format_usd with thousands separators: $1,234.50.
std::string format_usd_grouped(double amount);

// An hourly rate as the rate displays show it: without decimals when it is whole ("100" for 100
// and 100.0), else with two ("87.50").
std::string format_rate(double rate);

}  // namespace vilmep
