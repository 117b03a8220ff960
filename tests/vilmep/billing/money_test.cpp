/*
 * Checks the money helpers as plain functions, with no session or fixture: text and JSON values
 * become optional dollar amounts, amounts are cut to whole cents, and amounts are formatted for
 * display.
 */
#include "vilmep/billing/money.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vilmep {
namespace {

TEST(Money, ParseAmountReadsNumbersAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<double> amount;
  };
  // Outer spaces and underscores between digits are accepted, so "1_000.5" gives 1000.5. "9.1e13"
  // is a finite number but is refused for its size.
  const std::vector<Case> cases = {
      {"10", 10.0},
      {" 7 ", 7.0},
      {"19.99", 19.99},
      {"1e1", 10.0},
      {"-20", -20.0},
      {"0", 0.0},
      {"1_000.5", 1000.5},
      {"abc", std::nullopt},
      {"$10", std::nullopt},
      {"10,50", std::nullopt},
      {"", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"nan", std::nullopt},
      {"1e306", std::nullopt},
      {"9.1e13", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_amount(c.text), c.amount) << c.text;
  }
}

TEST(Money, CutToCentsKeepsEveryWholeCentAmount) {
  // Multiplying by 100 in binary floating point loses a cent on thousands of these.
  for (int cents = 500; cents < 100000; ++cents) {
    // 507 becomes "5.07", parsed to the nearest double; cutting must return that same double.
    const double amount = *parse_amount(fmt::format("{}.{:02d}", cents / 100, cents % 100));
    ASSERT_EQ(cut_to_cents(amount), amount) << cents;
  }
}

TEST(Money, CutToCentsDropsFractionsOfACent) {
  // Cuts rather than rounds: 10.999 gives 10.99, not 11.
  EXPECT_EQ(cut_to_cents(10.999), 10.99);
  EXPECT_EQ(cut_to_cents(12.345), 12.34);
  EXPECT_EQ(cut_to_cents(5), 5.0);
  EXPECT_EQ(cut_to_cents(0.001), 0.0);
  EXPECT_EQ(cut_to_cents(1e-7), 0.0);
  EXPECT_EQ(cut_to_cents(123456789012.345), 123456789012.34);
  // Doubles this large are 16 apart and hold no cents, so the value comes back unchanged.
  EXPECT_EQ(cut_to_cents(1e17), 1e17);
  EXPECT_TRUE(std::isinf(cut_to_cents(std::numeric_limits<double>::infinity())));
}

TEST(Money, Formats) {
  EXPECT_EQ(format_usd(10), "$10.00");
  EXPECT_EQ(format_usd(-0.25), "$-0.25");
  EXPECT_EQ(format_usd(1500), "$1500.00");
  // Formatting rounds, so an amount must be cut first if $1.99 is wanted here.
  EXPECT_EQ(format_usd(1.999), "$2.00");
  EXPECT_EQ(format_usd_grouped(1234.5), "$1,234.50");
  EXPECT_EQ(format_usd_grouped(-1234567.891), "$-1,234,567.89");
}

TEST(Money, AmountValues) {
  EXPECT_EQ(amount_value(json::parse("10")), 10.0);
  EXPECT_EQ(amount_value(json::parse("7.5")), 7.5);
  // Quoted numbers are refused here, although parse_amount takes the same digits as text.
  EXPECT_EQ(amount_value(json::parse("\"10\"")), std::nullopt);
  EXPECT_EQ(amount_value(json::parse("true")), std::nullopt);
  EXPECT_EQ(amount_value(json::parse("null")), std::nullopt);
  EXPECT_EQ(amount_value(json::parse("1e300")), std::nullopt);
}

}  // namespace
}  // namespace vilmep
