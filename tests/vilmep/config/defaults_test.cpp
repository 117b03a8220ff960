/*
 * Checks that defaults are merged member by member into nested objects, with missing members added
 * after those already there.
 */
#include "vilmep/config/defaults.hpp"

#include <gtest/gtest.h>

namespace vilmep {
namespace {

TEST(ApplyDefaults, CompletesNestedMapsAndKeepsPresentValues) {
  const json::Json values = json::parse(R"({"logging": true, "balance": {"auto_charge": false}})");
  const json::Json defaults = json::parse(
      R"({"login": {"auto": true}, "balance": {"auto_charge": true, "charge_amount": 10}})");
  EXPECT_EQ(json::dumps_line(apply_defaults(values, defaults)),
            R"({"logging": true, "balance": {"auto_charge": false, "charge_amount": 10}, )"
            R"("login": {"auto": true}})");
  // A present value that is not an object is kept whole, even where the default is an object.
  EXPECT_EQ(apply_defaults(json::parse(R"({"login": 5})"), defaults)["login"], 5);
}

}  // namespace
}  // namespace vilmep
