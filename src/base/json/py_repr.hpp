// repr() of a JSON value as Python shows the decoded value, for log lines:
// {'path': 'a.txt', 'limit': 5, 'ok': True, 'none': None, 'items': [1, 2.5]}.
//
//   json::py_repr(json::Json{{"path", "a.txt"}}) == "{'path': 'a.txt'}"
//
// Text is quoted as Python's repr() quotes it, floats are written as Python's repr() writes
// them. Recurses once per nesting level.
#pragma once

#include <string>

#include "base/json/json.hpp"

namespace json {

std::string py_repr(const Json& value);

}  // namespace json
