// The usage of one provider call: the token counts and the cost of every reply, summed.
//
//   UsageTotal total;
//   total.add(reply["vilmep_billing"]);  // {"input_tokens": 12, "output_tokens": 3, "cost": 0.25}
//   reply.usage = total.to_json();       // the three sums, under the same keys
//
// Each sum keeps the kind of numbers it was given: while every addend is a whole number it stays a
// whole number (12 + 3 is 15, never 15.0, and nothing is cut off a count); once a real number
// comes in, or a whole sum would leave the 64-bit range, it is a real.
#pragma once

#include "base/json/json.hpp"

namespace vilmep::ai {

class UsageTotal {
 public:
  // Adds a reply's usage record. Throws std::runtime_error when it is not an object or one of
  // "input_tokens", "output_tokens" and "cost" is missing or not a number.
  void add(const json::Json& record);
  // Adds what the record holds: a record that is not an object, or a member that is missing or
  // not a number, adds nothing.
  void add_present(const json::Json& record);

  // {"input_tokens", "output_tokens", "cost"}.
  json::Json to_json() const;

 private:
  json::Json input_tokens_ = 0;
  json::Json output_tokens_ = 0;
  json::Json cost_ = 0;
};

}  // namespace vilmep::ai
