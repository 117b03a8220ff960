// Equality of JSON values by value.
#include "base/json/compare.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using json::Json;

TEST(JsonSameValue, MembersInAnyOrderItemsInOrderNumbersByValue) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Member order is free at every depth, while the order of array items counts even for a list of
  // names such as "required". The number 1 equals 1.0, but the string "1" does not equal the
  // number 1.
  const Case cases[] = {
      {R"({"a": 1, "b": [1, {"c": 2, "d": 3}]})", R"({"b": [1.0, {"d": 3, "c": 2}], "a": 1})",
       true},
      {R"({"required": ["a", "b"]})", R"({"required": ["b", "a"]})", false},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"a": 1, "b": 2})", R"({"a": 1})", false},
      {R"({"a": 1, "b": 2, "c": 3})", R"({"a": 1, "c": 3, "b": 2})", true},
      {R"({"a": 1, "b": 2, "c": 3})", R"({"a": 1, "c": 3, "b": 4})", false},
      {R"({"a": 1, "b": 2, "c": 3})", R"({"a": 1, "c": 3, "d": 2})", false},
      {R"({"x": {"y": null}})", R"({"x": {"y": false}})", false},
      {R"({})", R"([])", false},
      {R"([])", R"([])", true},
      {R"("1")", R"(1)", false},
      {R"(2)", R"(2.0)", true},
      {R"(-0.5)", R"(-0.5)", true},
  };
  for (const Case& c : cases) {
    const Json a = json::parse(c.a);
    const Json b = json::parse(c.b);
    EXPECT_EQ(json::same_value(a, b), c.same) << c.a << " vs " << c.b;
    // Asked both ways round, because a comparison that only looked up the first value's members in
    // the second would miss the extra "b" when {"a": 1} comes first.
    EXPECT_EQ(json::same_value(b, a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(JsonSameValue, ManyMembersInReverseOrder) {
  // A schema of many properties written in the other order is the same schema; one property
  // changed anywhere makes it another.
  constexpr int kProperties = 40'000;
  auto member = [](int i) { return "\"p" + std::to_string(i) + "\": {\"type\": \"string\"}"; };
  std::string forward_text = "{";
  std::string backward_text = "{";
  for (int i = 0; i < kProperties; ++i) {
    forward_text += (i == 0 ? "" : ", ") + member(i);
    // Counts down from p39999 to p0 while the forward text counts up.
    backward_text += (i == 0 ? "" : ", ") + member(kProperties - 1 - i);
  }
  const Json forward = json::parse(forward_text + "}");
  Json backward = json::parse(backward_text + "}");
  EXPECT_TRUE(json::same_value(forward, backward));
  // In the backward text p17 stands at index 39,982, and the change is one level down, in its
  // "type". The comparison has to reach both to answer false.
  backward["p17"]["type"] = "number";
  EXPECT_FALSE(json::same_value(forward, backward));
}

}  // namespace
