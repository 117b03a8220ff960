// The function declarations a Gemini tool-loop turn offers: the final-answer tool when an answer
// format is asked for, the enabled agent tools in catalogue order, then the loaded MCP tools.
//
//   json::Json declarations = gemini_tool_declarations(names, mcp_schemas, response_format);
//
// Our own schemas are only cleaned ("type" and "strict" removed, and "additionalProperties" at
// the top of "parameters"). An MCP server's schema is adapted to the subset Gemini accepts,
// never loosened: annotations ("$schema", "$id", "title", "default", "examples", "example") and
// "additionalProperties": true are dropped; any other keyword outside the subset, a type outside
// it, or a malformed node fails the whole list with a message naming the tool, the feature and
// its path ("parameters.arguments.filters.items.name"). Schemas nested deeper than
// kMaxSchemaDepth are refused too, so a hostile server cannot exhaust the stack. Arguments are
// never changed; every result is a new value.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/schema/record.hpp"

namespace vilmep::ai::gemini {

// An MCP schema node of the wrong kind (not an object, "properties" or "items" not an object).
class GeminiSchemaTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// An MCP schema feature that a Gemini declaration cannot express.
class GeminiSchemaValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The deepest schema node an MCP tool may nest (the argument schema itself is depth 0).
inline constexpr int kMaxSchemaDepth = 48;

// `response_format` null: no final-answer declaration.
json::Json gemini_tool_declarations(const std::vector<std::string>& enabled_tools,
                                    const std::vector<json::Json>& mcp_schemas,
                                    const schema::RecordPtr& response_format);

// Copies of `schemas` (an array of objects) without "type" and "strict", and without
// "additionalProperties" directly under "parameters".
json::Json sanitize_function_schemas(const json::Json& schemas);

// The declaration of one MCP tool ({"name", "description", "parameters"}) with its parameters
// adapted. Throws GeminiSchemaTypeError or GeminiSchemaValueError.
json::Json adapt_mcp_function_schema(const json::Json& schema);

// One adapted schema node at `path`, `depth` levels below the argument schema.
json::Json adapt_mcp_schema_node(const json::Json& schema, std::string_view tool_name,
                                 const std::string& path, int depth = 0);

}  // namespace vilmep::ai::gemini
