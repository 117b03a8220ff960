// The definition of the final-answer tool `submit_result` for a response format, in the shape
// each model family expects.
//
//   json::Json tool = result_schema(*format, LlmFamily::OPENAI);
//
// The tool's parameters are the format's JSON Schema with every "$ref" replaced by the object it
// points to and every "$defs" removed. OPENAI gets the flat definition plus "type" and "strict";
// GEMINI the bare declaration; every other family, and none, {"type": "function", "function":
// {..., "strict": true}}. All but GEMINI set "additionalProperties": false on every object that
// has "properties". Each call builds a new value.
#pragma once

#include <optional>

#include "base/json/json.hpp"
#include "base/schema/record.hpp"

#include "vilmep/enums.hpp"

namespace vilmep::ai {

json::Json result_schema(const schema::Record& response_format,
                         std::optional<LlmFamily> llm_family = std::nullopt);

// A copy of `schema` whose references ("$ref": "#/<JSON pointer>") are replaced by what they
// point to (members beside "$ref" are dropped) and without any "$defs" member. Throws
// std::invalid_argument for a reference that is not a fragment, points nowhere, or nests
// references deeper than 32 levels (a format that refers to itself).
json::Json remove_defs(const json::Json& schema);

// Sets "additionalProperties" to false (in place, or appended) in every object of `data` that
// has a "properties" member, at any depth.
void inject_add_props(json::Json& data);

}  // namespace vilmep::ai
