// The plain `submit_result` tool: answers a final-answer call made in a request that asked for
// no response format (requests with one check the answer with result_checker instead). It logs
// the call on the tool-call log and answers its arguments as JSON text.
//
//   submit_result(json::Json{{"a", 1}}) == "{\n  \"a\": 1\n}"
#pragma once

#include <string>

#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::tools {

// Throws std::invalid_argument when `arguments` is not an object.
std::string submit_result(const json::Json& arguments);

// The registry entry: a synchronous tool named "submit_result".
Tool submit_result_tool();

}  // namespace vilmep::ai::tools
