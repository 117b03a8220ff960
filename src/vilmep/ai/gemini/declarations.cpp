/*
 * Assembles the list of function declarations offered to the model and converts MCP schemas into
 * the accepted subset. MCP schemas pass through adapt_mcp_function_schema, whose node walk
 * recurses between adapt_mcp_schema_node and adapt_nested_schema, carrying the tool name, path and
 * depth along for checks and messages. The combined list then goes through
 * sanitize_function_schemas. An exception from any MCP schema abandons the whole list.
 */
#include "vilmep/ai/gemini/declarations.hpp"

#include <algorithm>
#include <array>

#include "base/json/py_repr.hpp"

#include "vilmep/ai/result_schema.hpp"
#include "vilmep/ai/tools/tool_catalog.hpp"
#include "vilmep/enums.hpp"

namespace vilmep::ai::gemini {
namespace {

// This is an allow-list for MCP schema nodes: a keyword in neither this list nor the ignored
// annotations, such as "anyOf", raises an error, apart from "additionalProperties": true.
constexpr std::array<std::string_view, 18> kGeminiSchemaKeywords{
    "type",     "description", "properties",    "required",      "items",     "enum",
    "format",   "nullable",    "minimum",       "maximum",       "minLength", "maxLength",
    "minItems", "maxItems",    "minProperties", "maxProperties", "pattern",   "propertyOrdering"};

constexpr std::array<std::string_view, 7> kGeminiSchemaTypes{
    "object", "array", "string", "number", "integer", "boolean", "null"};

constexpr std::array<std::string_view, 6> kIgnoredSchemaAnnotations{
    "$schema", "$id", "title", "default", "examples", "example"};

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::string tool_prefix(std::string_view tool_name) {
  return "MCP tool '" + std::string(tool_name) + "'";
}

bool is_supported_type(const json::Json& type) {
  return type.is_string() && is_one_of(kGeminiSchemaTypes, type.get_ref<const std::string&>());
}

std::string type_text(const json::Json& type) {
  return type.is_string() ? type.get<std::string>() : json::py_repr(type);
}

json::Json adapt_nested_schema(std::string_view keyword, const json::Json& value,
                               std::string_view tool_name, const std::string& path, int depth) {
  if (keyword == "properties") {
    if (!value.is_object()) {
      throw GeminiSchemaTypeError(tool_prefix(tool_name) + " has invalid properties at '" + path +
                                  "'.");
    }
    json::Json properties = json::Json::object();
    // Keys here are argument names, not keywords, so they are not filtered: an argument called
    // "title" survives although the annotation "title" is dropped. Below "parameters", an argument
    // "filters" gets the path "parameters.filters".
    for (const auto& [name, property] : value.items()) {
      properties[name] = adapt_mcp_schema_node(property, tool_name, path + "." + name, depth + 1);
    }
    return properties;
  }
  if (keyword == "items") {
    if (!value.is_object()) {
      throw GeminiSchemaTypeError(tool_prefix(tool_name) + " has invalid array items at '" + path +
                                  "'.");
    }
    return adapt_mcp_schema_node(value, tool_name, path + ".items", depth + 1);
  }
  // Values of other keywords, such as "enum" or "required", are copied without looking inside
  // them.
  return value;
}

}  // namespace

json::Json gemini_tool_declarations(const std::vector<std::string>& enabled_tools,
                                    const std::vector<json::Json>& mcp_schemas,
                                    const schema::RecordPtr& response_format) {
  json::Json declarations = json::Json::array();
  if (response_format) declarations.push_back(result_schema(*response_format, LlmFamily::GEMINI));
  // Walking the catalogue instead of enabled_tools fixes the order and yields one declaration per
  // catalogue record, even if a name is enabled twice. Enabled names absent from the catalogue add
  // nothing here.
  for (const json::Json& record : tools::TOOL_SCHEMAS()) {
    const std::string& name = record["name"].get_ref<const std::string&>();
    if (std::find(enabled_tools.begin(), enabled_tools.end(), name) != enabled_tools.end()) {
      declarations.push_back(record);
    }
  }
  for (const json::Json& schema : mcp_schemas) {
    declarations.push_back(adapt_mcp_function_schema(schema));
  }
  return sanitize_function_schemas(declarations);
}

json::Json sanitize_function_schemas(const json::Json& schemas) {
  json::Json out = json::Json::array();
  for (const json::Json& schema : schemas) {
    json::Json copy = schema;
    copy.erase("type");
    copy.erase("strict");
    // Only the top level of "parameters" is touched; an "additionalProperties" deeper in the
    // schema stays.
    if (auto it = copy.find("parameters"); it != copy.end() && it->is_object()) {
      it->erase("additionalProperties");
    }
    out.push_back(std::move(copy));
  }
  return out;
}

json::Json adapt_mcp_function_schema(const json::Json& schema) {
  std::string tool_name = "<unknown>";
  // The name is needed only for error messages, so a non-string one is rendered as text rather
  // than refused.
  if (auto it = schema.find("name"); it != schema.end()) tool_name = type_text(*it);
  auto parameters = schema.find("parameters");
  if (parameters == schema.end() || !parameters->is_object()) {
    throw GeminiSchemaTypeError(tool_prefix(tool_name) + " has no valid Gemini input schema.");
  }
  json::Json copy = schema;
  // Only the parameters are replaced. A top-level "type" or "strict" remains here and is removed
  // by the later sanitize pass.
  copy["parameters"] = adapt_mcp_schema_node(*parameters, tool_name, "parameters");
  return copy;
}

json::Json adapt_mcp_schema_node(const json::Json& schema, std::string_view tool_name,
                                 const std::string& path, int depth) {
  if (!schema.is_object()) {
    throw GeminiSchemaTypeError(tool_prefix(tool_name) + " has an invalid schema at '" + path +
                                "'.");
  }
  // Checked before descending, so recursion is bounded: depth 48 is accepted and 49 throws. Each
  // step into a property or into "items" adds one.
  if (depth > kMaxSchemaDepth) {
    throw GeminiSchemaValueError(tool_prefix(tool_name) + " has a schema nested too deeply at '" +
                                 path + "'.");
  }
  json::Json out = json::Json::object();
  for (const auto& [keyword, value] : schema.items()) {
    if (is_one_of(kIgnoredSchemaAnnotations, keyword)) continue;
    // The value true restricts nothing, so dropping it keeps the meaning. The value false or a
    // schema would be lost, so it falls through to the keyword check and throws.
    if (keyword == "additionalProperties" && value.is_boolean() && value.get<bool>()) continue;
    if (!is_one_of(kGeminiSchemaKeywords, keyword)) {
      throw GeminiSchemaValueError(tool_prefix(tool_name) +
                                   " cannot be declared for Gemini: unsupported schema feature '" +
                                   keyword + "' at '" + path + "'.");
    }
    // The type must be a single string: a list such as ["string", "null"] is refused even though
    // both names are supported.
    if (keyword == "type" && !is_supported_type(value)) {
      throw GeminiSchemaValueError(tool_prefix(tool_name) +
                                   " has unsupported Gemini schema type '" + type_text(value) +
                                   "' at '" + path + "'.");
    }
    out[keyword] = adapt_nested_schema(keyword, value, tool_name, path, depth);
  }
  return out;
}

}  // namespace vilmep::ai::gemini
