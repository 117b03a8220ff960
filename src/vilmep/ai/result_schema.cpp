/*
 * Turns a record's JSON Schema into a tool definition in one of three shapes. References are
 * expanded into a fresh copy first, while the untouched source schema serves as the lookup table.
 * Only then are objects closed to extra properties in place, so that the objects put in for
 * references are covered too.
 */
#include "vilmep/ai/result_schema.hpp"

#include <stdexcept>
#include <string>

namespace vilmep::ai {

namespace {

constexpr int kMaxReferenceDepth = 32;

// The result refers into `root`, which must outlive it. "#/$defs/File" is looked up as the pointer
// "/$defs/File".
const json::Json& referenced(const json::Json& root, const std::string& reference) {
  if (reference.empty() || reference[0] != '#') {
    throw std::invalid_argument("schema reference " + reference + " is not a local fragment");
  }
  try {
    // A malformed pointer and a missing target both throw here, and both become
    // std::invalid_argument.
    return root.at(json::Json::json_pointer(reference.substr(1)));
  } catch (const nlohmann::json::exception&) {
    throw std::invalid_argument("schema reference " + reference + " points nowhere");
  }
}

json::Json resolve(const json::Json& root, const json::Json& node, int depth) {
  if (node.is_array()) {
    json::Json out = json::Json::array();
    for (const json::Json& item : node)
      out.push_back(resolve(root, item, depth));
    return out;
  }
  if (!node.is_object()) return node;
  auto ref = node.find("$ref");
  // Only a text "$ref" is a reference; one with another kind of value is copied like an ordinary
  // member.
  if (ref != node.end() && ref->is_string()) {
    // `depth` counts references followed on one path, not nested objects or arrays. A chain of 32
    // resolves and the 33rd throws, which ends the recursion of a format that contains itself.
    if (depth >= kMaxReferenceDepth) {
      throw std::invalid_argument("schema references nest deeper than " +
                                  std::to_string(kMaxReferenceDepth) + " levels");
    }
    return resolve(root, referenced(root, ref->get<std::string>()), depth + 1);
  }
  json::Json out = json::Json::object();
  for (auto it = node.begin(); it != node.end(); ++it) {
    // Dropping the definitions from the copy is harmless to later references, since those are
    // looked up in `root`.
    if (it.key() == "$defs") continue;
    out[it.key()] = resolve(root, it.value(), depth);
  }
  return out;
}

constexpr const char* kDescription =
    "Use this tool to construct the final response to the user. Its output should be returned "
    "to the user as the final answer.";

}  // namespace

json::Json remove_defs(const json::Json& schema) {
  return resolve(schema, schema, 0);
}

void inject_add_props(json::Json& data) {
  if (data.is_array()) {
    for (json::Json& item : data)
      inject_add_props(item);
    return;
  }
  if (!data.is_object()) return;
  // Set before the loop takes its iterators, because adding a member could invalidate them.
  if (data.contains("properties")) data["additionalProperties"] = false;
  for (auto it = data.begin(); it != data.end(); ++it)
    inject_add_props(it.value());
}

json::Json result_schema(const schema::Record& response_format,
                         std::optional<LlmFamily> llm_family) {
  json::Json definition = json::Json::object();
  definition["name"] = "submit_result";
  definition["description"] = kDescription;
  definition["parameters"] = remove_defs(schema::json_schema(response_format));
  if (llm_family == LlmFamily::OPENAI) {
    definition["type"] = "function";
    definition["strict"] = true;
    inject_add_props(definition);
    return definition;
  }
  // Leaves before "strict" and the closing of objects, so this shape has neither. An absent family
  // equals neither constant and gets the wrapped shape below.
  if (llm_family == LlmFamily::GEMINI) return definition;
  definition["strict"] = true;
  inject_add_props(definition);
  json::Json wrapped = json::Json::object();
  wrapped["type"] = "function";
  wrapped["function"] = std::move(definition);
  return wrapped;
}

}  // namespace vilmep::ai
