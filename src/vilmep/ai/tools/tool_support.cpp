/*
 * Wraps each tool schema in a provider's envelope, copying as it goes. openai_shim spreads the
 * schema's members beside "type"; generic_shim nests the element whole, which is why only the
 * former insists on objects.
 */
#include "vilmep/ai/tools/tool_support.hpp"

#include <stdexcept>

namespace vilmep::ai::tools {

namespace {

void require_list(const json::Json& tool_schemas) {
  if (!tool_schemas.is_array()) throw std::invalid_argument("tool schemas must be a list");
}

}  // namespace

json::Json openai_shim(const json::Json& tool_schemas) {
  require_list(tool_schemas);
  json::Json out = json::Json::array();
  for (const json::Json& schema : tool_schemas) {
    if (!schema.is_object()) throw std::invalid_argument("a tool schema must be an object");
    json::Json entry = json::Json::object();
    entry["type"] = "function";
    // A schema with its own "type" member would replace "function"; the catalogue's schemas have
    // none at that level.
    for (auto it = schema.begin(); it != schema.end(); ++it)
      entry[it.key()] = it.value();
    out.push_back(std::move(entry));
  }
  return out;
}

json::Json generic_shim(const json::Json& tool_schemas) {
  require_list(tool_schemas);
  json::Json out = json::Json::array();
  for (const json::Json& schema : tool_schemas) {
    json::Json entry = json::Json::object();
    entry["type"] = "function";
    entry["function"] = schema;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vilmep::ai::tools
