// Parsing a document from a peer that may send anything: bounded in nesting and in the number of
// values it holds, so that the text's size alone does not decide what it costs. Eleven million
// empty strings are 33 MB of text but gigabytes as values; past `max_values` the parse stops.
//
//   std::optional<Json> v = json::try_parse_bounded(text, {.max_depth = 256,
//                                                          .max_values = 1'000'000});
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"

namespace json {

struct ParseBounds {
  std::size_t max_depth = 64;
  // Every value counts: each scalar, array and object, at any depth.
  std::size_t max_values = 1'000'000;
};

// The ParseError of a document that holds more values than the bound.
class TooManyValuesError : public ParseError {
 public:
  using ParseError::ParseError;
};

// As parse, within `bounds`: NestingTooDeepError or TooManyValuesError past them.
Json parse_bounded(std::string_view text, const ParseBounds& bounds);

// As parse_bounded, with nullopt instead of a ParseError.
std::optional<Json> try_parse_bounded(std::string_view text, const ParseBounds& bounds);

}  // namespace json
