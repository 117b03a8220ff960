/*
 * Parses small JSON texts and checks that py_repr writes each value as Python's repr shows it,
 * with None, True and False for the JSON words and members in document order.
 */
#include "base/json/py_repr.hpp"

#include <gtest/gtest.h>

namespace json {
namespace {

TEST(PyReprTest, WritesValuesAsPythonShowsThem) {
  // The string case holds both kinds of quote, so it is enclosed in single quotes and only the
  // inner single quote is escaped.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "None"},
      {"[true, false]", "[True, False]"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"20.0", "20.0"},
      {"1e-05", "1e-05"},
      {R"("it's \"q\"\n")", R"('it\'s "q"\n')"},
      {R"({"b": {}, "a": []})", "{'b': {}, 'a': []}"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(py_repr(parse(value)), expected);
  }
}

}  // namespace
}  // namespace json
