// Python number behaviour: every expected value below was produced by CPython 3.11.
#include "base/text/pynum.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(TextPynum, FloatReprMatchesPython) {
  const std::vector<std::pair<double, std::string>> cases = {
      {20.0, "20.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e+16, "1e+16"},
      {1000000000000000.0, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1.2345678901234568e+16, "1.2345678901234568e+16"},
      {1.5e-07, "1.5e-07"},
      {1e+100, "1e+100"},
      {1.5e+300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {0.3333333333333333, "0.3333333333333333"},
      {6.666666666666666e+21, "6.666666666666666e+21"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {kNan, "nan"},
      {9007199254740992.0, "9007199254740992.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {1e+22, "1e+22"},
      {1e+21, "1e+21"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
  };
  for (const auto& [x, expected] : cases) {
    EXPECT_EQ(text::float_repr(x), expected);
  }
}

TEST(TextPynum, ParseFloatAcceptsWhatPythonFloatAccepts) {
  // Expected values are Python's repr of float(input); nullopt where float() raises.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"1e1_0", "10000000000.0"},
      {"1_0.5", "10.5"},
      {"1_0._5", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {".5", "0.5"},
      {"1.", "1.0"},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"1e+5", "100000.0"},
      {" \xe3\x80\x80 12 \n", "12.0"},
      {"iNfInItY", "inf"},
      {"-nan", "nan"},
      {"+inf", "inf"},
      {"0x10", std::nullopt},
      {"1_2e1_2", "12000000000000.0"},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-0", "-0.0"},
      {"1e400", "inf"},
      {"-1e400", "-inf"},
      {"1e-400", "0.0"},
      {"2e-324", "0.0"},
      {"3e-324", "5e-324"},
      {"0.1", "0.1"},
      {"1,5", std::nullopt},
      {"infinit", std::nullopt},
      {"nan(1)", std::nullopt},
      {"1e5.5", std::nullopt},
      {"00012", "12.0"},
      {"1 2", std::nullopt},
      {"\xc2\xa0"
       "12.5\xe2\x80\xa9",
       "12.5"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    const std::optional<double> parsed = text::parse_float(input);
    ASSERT_EQ(parsed.has_value(), expected.has_value());
    if (parsed) {
      EXPECT_EQ(text::float_repr(*parsed), *expected);
    }
  }
}

struct IntCase {
  std::string input;
  int base;
  std::optional<std::int64_t> expected;
};

TEST(TextPynum, ParseIntAcceptsWhatPythonIntAccepts) {
  // nullopt where int() raises or the value does not fit in int64.
  const std::vector<IntCase> cases = {
      {"010", 0, std::nullopt},
      {"0b", 0, std::nullopt},
      {"0x", 16, std::nullopt},
      {"0x_", 16, std::nullopt},
      {"_1", 10, std::nullopt},
      {"1__1", 10, std::nullopt},
      {"0o17", 8, 15},
      {"0O17", 0, 15},
      {"z", 36, 35},
      {"Z", 36, 35},
      {"9", 8, std::nullopt},
      {" -1_0 ", 10, -10},
      {"- 5", 10, std::nullopt},
      {"+0", 10, 0},
      {"9223372036854775807", 10, 9223372036854775807},
      {"-9223372036854775808", 10, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 10, std::nullopt},
      {"-9223372036854775809", 10, std::nullopt},
      {"0x10", 0, 16},
      {"0x10", 10, std::nullopt},
      {"0x_1f", 16, 31},
      {"0_0", 0, 0},
      {"000", 0, 0},
      {"1_000_000", 10, 1000000},
      {"\xe3\x80\x80 42\n", 10, 42},
      {"ff", 16, 255},
      {"0b101", 0, 5},
      {"12", 3, 5},
      {"", 10, std::nullopt},
      {"1.0", 10, std::nullopt},
      {"0b1", 36, 397},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.input + " base " + std::to_string(c.base));
    EXPECT_EQ(text::parse_int(c.input, c.base), c.expected);
  }
  EXPECT_THROW(text::parse_int("1", 1), std::invalid_argument);
  EXPECT_THROW(text::parse_int("1", 37), std::invalid_argument);
}

struct RoundCase {
  double x;
  int ndigits;
  std::string expected;
};

TEST(TextPynum, RoundsTheExactBinaryValueHalfToEven) {
  const std::vector<RoundCase> cases = {
      {0.125, 2, "0.12"},       {0.375, 2, "0.38"},
      {2.675, 2, "2.67"},       {2.5, 0, "2.0"},
      {3.5, 0, "4.0"},          {-2.5, 0, "-2.0"},
      {-0.4, 0, "-0.0"},        {-0.001, 2, "-0.0"},
      {1250.0, -2, "1200.0"},   {1350.0, -2, "1400.0"},
      {50.0, -2, "0.0"},        {60.0, -2, "100.0"},
      {5e-324, 323, "0.0"},     {1e+300, -300, "1e+300"},
      {5e-06, 5, "1e-05"},      {1.005, 2, "1.0"},
      {0.045, 2, "0.04"},       {123.456, 1, "123.5"},
      {1e-20, 5, "0.0"},        {99.995, 2, "100.0"},
      {9.995, 2, "9.99"},       {0.5, 0, "0.0"},
      {1.5, 0, "2.0"},          {1234.5678, 400, "1234.5678"},
      {1234.5678, -400, "0.0"}, {-1234.5678, -400, "-0.0"},
      {kInf, 2, "inf"},         {12345.0, -1, "12340.0"},
      {0.0, 3, "0.0"},
  };
  for (const RoundCase& c : cases) {
    SCOPED_TRACE(text::float_repr(c.x) + " to " + std::to_string(c.ndigits));
    EXPECT_EQ(text::float_repr(text::round_half_even(c.x, c.ndigits)), c.expected);
  }
  EXPECT_TRUE(std::isnan(text::round_half_even(kNan, 2)));
  EXPECT_THROW(text::round_half_even(1.7976931348623157e308, -308), std::overflow_error);
}

struct FixedCase {
  double x;
  int decimals;
  std::string fixed;
  std::string grouped;
};

TEST(TextPynum, FormatsFixedAndGroupedLikePython) {
  const std::vector<FixedCase> cases = {
      {1234.5, 2, "1234.50", "1,234.50"},
      {0.125, 2, "0.12", "0.12"},
      {0.375, 2, "0.38", "0.38"},
      {-0.0, 2, "-0.00", "-0.00"},
      {-0.001, 2, "-0.00", "-0.00"},
      {1234567.891, 0, "1234568", "1,234,568"},
      {-1234567.891, 1, "-1234567.9", "-1,234,567.9"},
      {999.995, 2, "1000.00", "1,000.00"},
      {999999.5, 0, "1000000", "1,000,000"},
      {12.0, 0, "12", "12"},
      {1e+22, 2, "10000000000000000000000.00", "10,000,000,000,000,000,000,000.00"},
      {0.1, 20, "0.10000000000000000555", "0.10000000000000000555"},
      {kInf, 2, "inf", "inf"},
      {-kInf, 2, "-inf", "-inf"},
      {kNan, 2, "nan", "nan"},
      {5e-324, 3, "0.000", "0.000"},
      {-999.9999, 3, "-1000.000", "-1,000.000"},
      {100.0, 0, "100", "100"},
  };
  for (const FixedCase& c : cases) {
    SCOPED_TRACE(text::float_repr(c.x) + " with " + std::to_string(c.decimals));
    EXPECT_EQ(text::format_fixed(c.x, c.decimals), c.fixed);
    EXPECT_EQ(text::format_grouped(c.x, c.decimals), c.grouped);
  }
  EXPECT_EQ("$" + text::format_grouped(1234.5, 2), "$1,234.50");
  EXPECT_THROW(text::format_fixed(1.0, -1), std::invalid_argument);
}

TEST(TextPynum, GroupsIntegersLikePython) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {-1000, "-1,000"},
      {1234567, "1,234,567"},
      {-1234567, "-1,234,567"},
      {9223372036854775807, "9,223,372,036,854,775,807"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
      {100000, "100,000"},
  };
  for (const auto& [n, expected] : cases) {
    EXPECT_EQ(text::format_int_grouped(n), expected);
  }
}

}  // namespace
