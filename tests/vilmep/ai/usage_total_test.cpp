// The usage total of a provider call: sums keep whole numbers whole and cut nothing off reals.
#include "vilmep/ai/usage_total.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vilmep::ai {
namespace {

using json::Json;

TEST(UsageTotalTest, SumsKeepWholeNumbersWholeAndRealsUncut) {
  struct Case {
    std::vector<std::string> records;  // JSON texts
    std::string expected;              // the total's JSON text
  };
  const std::vector<Case> cases = {
      {{}, R"({"input_tokens":0,"output_tokens":0,"cost":0})"},
      {{R"({"input_tokens": 7, "output_tokens": 2, "cost": 1})",
        R"({"input_tokens": 3, "output_tokens": 1, "cost": 2})"},
       R"({"input_tokens":10,"output_tokens":3,"cost":3})"},
      {{R"({"input_tokens": 7, "output_tokens": 2.5, "cost": 0.25})",
        R"({"input_tokens": 3, "output_tokens": 1, "cost": 0.5})"},
       R"({"input_tokens":10,"output_tokens":3.5,"cost":0.75})"},
      // A whole sum beyond 64 bits becomes a real instead of wrapping.
      {{R"({"input_tokens": 9223372036854775807, "output_tokens": 0, "cost": 0})",
        R"({"input_tokens": 9223372036854775807, "output_tokens": 0, "cost": 0})"},
       R"({"input_tokens":1.8446744073709552e+19,"output_tokens":0,"cost":0})"},
      {{R"({"input_tokens": 18446744073709551615, "output_tokens": 0, "cost": 0})"},
       R"({"input_tokens":1.8446744073709552e+19,"output_tokens":0,"cost":0})"},
  };
  for (const Case& c : cases) {
    UsageTotal total;
    for (const std::string& record : c.records)
      total.add(json::parse(record));
    EXPECT_EQ(total.to_json().dump(), c.expected) << c.expected;
  }
}

TEST(UsageTotalTest, AnIncompleteRecordFailsAddAndAddsOnlyItsNumbersToAddPresent) {
  struct Case {
    Json record;
    std::string error;    // of add
    std::string present;  // the total after add_present
  };
  const std::vector<Case> cases = {
      {nullptr, "the usage record is not an object",
       R"({"input_tokens":0,"output_tokens":0,"cost":0})"},
      {Json{{"input_tokens", 4}, {"cost", 1}}, "the usage record has no number \"output_tokens\"",
       R"({"input_tokens":4,"output_tokens":0,"cost":1})"},
      {Json{{"input_tokens", 4}, {"output_tokens", "2"}, {"cost", true}},
       "the usage record has no number \"output_tokens\"",
       R"({"input_tokens":4,"output_tokens":0,"cost":0})"},
  };
  for (const Case& c : cases) {
    UsageTotal strict;
    try {
      strict.add(c.record);
      ADD_FAILURE() << c.record.dump() << " was added";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // A failed add adds nothing.
    EXPECT_EQ(strict.to_json().dump(), R"({"input_tokens":0,"output_tokens":0,"cost":0})");
    UsageTotal lenient;
    lenient.add_present(c.record);
    EXPECT_EQ(lenient.to_json().dump(), c.present) << c.record.dump();
  }
}

}  // namespace
}  // namespace vilmep::ai
