// Equality of JSON values by value, as Python's == on parsed JSON: object members in any order,
// array items in order, numbers by value (1 == 1.0).
//
//   json::same_value(json::parse(R"({"a": 1, "b": 2})"), json::parse(R"({"b": 2.0, "a": 1})"))
//
// Linear in the size of the values whatever the member order (members that differ in order are
// looked up by name in a hash), so a schema of many thousands of properties compares at once.
// Recurses once per nesting level: values from json::parse are bounded by its depth limit.
#pragma once

#include "base/json/json.hpp"

namespace json {

bool same_value(const Json& a, const Json& b);

}  // namespace json
