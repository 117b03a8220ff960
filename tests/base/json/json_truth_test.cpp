// is_truthy answers what Python's bool() answers for a decoded JSON value.
#include <limits>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

namespace {

using json::Json;

TEST(JsonTruth, FalseOnlyForNullFalseZeroAndEmptyValues) {
  // Zero is false in each number kind: signed, unsigned and floating.
  for (const Json& falsy : {Json(), Json(false), Json(0), Json(0u), Json(0.0), Json(""),
                            Json::array(), Json::object()}) {
    EXPECT_FALSE(json::is_truthy(falsy)) << falsy.dump();
  }
  // Containers and strings are judged by size, not content, so "0", [0] and {"a": null} are true.
  // NaN is true because it does not equal zero.
  for (const Json& truthy :
       {Json(true), Json(-1), Json(0.5), Json(" "), Json("0"), Json::array({0}),
        Json::object({{"a", nullptr}}), Json(std::numeric_limits<double>::quiet_NaN())}) {
    EXPECT_TRUE(json::is_truthy(truthy)) << truthy.dump();
  }
}

}  // namespace
