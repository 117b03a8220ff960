// The two provider shapes of the tool schemas: the Responses-style list of the OpenAI provider
// and the chat-completions-style list of the generic provider.
//
//   json::Json openai = openai_shim(TOOL_SCHEMAS());    // [{"type": "function", "name": ...}]
//   json::Json generic = generic_shim(TOOL_SCHEMAS());  // [{"type": "function", "function": ...}]
//
// Each entry owns a deep copy of its schema: changing one list changes neither the other nor
// the input. No key is added to or removed from a schema.
#pragma once

#include "base/json/json.hpp"

namespace vilmep::ai::tools {

// One object per schema: "type": "function" followed by the schema's own members in order.
// Throws std::invalid_argument when `tool_schemas` is not a list or an element is not an object.
json::Json openai_shim(const json::Json& tool_schemas);

// One object per element: "type": "function" and "function": the element. Throws
// std::invalid_argument when `tool_schemas` is not a list.
json::Json generic_shim(const json::Json& tool_schemas);

}  // namespace vilmep::ai::tools
