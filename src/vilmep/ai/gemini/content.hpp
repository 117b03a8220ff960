// The Gemini provider's own request and reply shapes, read and written as JSON values.
//
// What goes out uses the API's snake_case member names; what comes back is read under either
// spelling ("function_call" or "functionCall", "usage_metadata" or "usageMetadata"), since the
// backend may hand the reply on in either form. Parts of a reply are never rebuilt: the model's
// turn goes back exactly as it came, unknown members (thought signatures) included.
//
//   json::Json turn = content("user", json::Json::array({text_part("hi")}));
//   for (const json::Json& part : first_candidate_parts(reply))
//     if (auto call = function_call_of(part)) run(call->name, call->args);
//   std::string answer = response_text(reply);   // "" when the reply holds no text
//
// Pure functions over values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.hpp"

namespace vilmep::ai::gemini {

// The member of `object` named `snake` or, failing that, `camel`; null when `object` is not an
// object or has neither.
const json::Json* member(const json::Json& object, std::string_view snake, std::string_view camel);

// {"text": text}
json::Json text_part(std::string text);

// {"role": role, "parts": parts}
json::Json content(std::string role, json::Json parts);

// {"function_response": {"name": name, "response": response}}
json::Json function_response_part(std::string name, json::Json response);

struct FunctionCall {
  std::string name;  // "" when the model sent none
  json::Json args;   // always an object
};

// The function call `part` carries; none when the part has none or an empty one. Absent or null
// arguments read as an empty object; arguments of any other kind throw std::invalid_argument.
std::optional<FunctionCall> function_call_of(const json::Json& part);

// The parts of the first candidate's content, as received; an empty array when the reply has no
// candidate, no content or no parts.
json::Json first_candidate_parts(const json::Json& response);

// The reply's text: the text parts of the first candidate that are not thoughts, joined; ""
// when there are none.
std::string response_text(const json::Json& response);

}  // namespace vilmep::ai::gemini
