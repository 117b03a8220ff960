/*
 * Loads a chosen MCP tool into the current request and checks later that the loaded copy still
 * fits. load_selected_mcp_tool matches the names against the registry, gets the session and its
 * listing, has complete_tool_definition check the entry, and stores a reduced record under the
 * alias in the request's scope. validate_registry_identity and verify_loaded_schema then hold such
 * a record against the registry and the server's listing. Because loading waits several times, the
 * registry is checked again just before the scope is written.
 */
#include "vilmep/ai/mcp_bridge/tool_loading.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/json/compare.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/mcp_bridge/redaction.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::ai::mcp_bridge {

namespace {

// Bounds the recursion of is_strict_json. The schema itself is depth 0, so values down to depth
// 256 are accepted and one at 257 makes the whole schema fail.
constexpr int kMaxSchemaDepth = 256;

// Whether `value` can be written as strict JSON: no NaN or infinity, nothing JSON cannot hold.
bool is_strict_json(const json::Json& value, int depth = 0) {
  if (depth > kMaxSchemaDepth) return false;
  switch (value.type()) {
    case json::Json::value_t::object:
    case json::Json::value_t::array:
      for (const json::Json& item : value)
        if (!is_strict_json(item, depth + 1)) return false;
      return true;
    case json::Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case json::Json::value_t::binary:
    case json::Json::value_t::discarded:
      return false;
    case json::Json::value_t::null:
    case json::Json::value_t::string:
    case json::Json::value_t::boolean:
    case json::Json::value_t::number_integer:
    case json::Json::value_t::number_unsigned:
      return true;
  }
  return false;
}

// Checks the outer shape only: each property must be an object, but what is inside it is not
// examined. A null "properties" passes as missing, whereas a null "required" or
// "additionalProperties" fails, since contains() finds it and its type is wrong.
bool schema_is_well_formed(const json::Json& schema) {
  if (!schema.is_object() || field(schema, "type") != "object") return false;
  const json::Json properties = field(schema, "properties");
  if (!properties.is_null()) {
    if (!properties.is_object()) return false;
    for (const json::Json& property : properties)
      if (!property.is_object()) return false;
  }
  if (schema.contains("required")) {
    const json::Json& required = schema["required"];
    if (!required.is_array()) return false;
    for (const json::Json& name : required)
      if (!name.is_string()) return false;
  }
  if (schema.contains("additionalProperties")) {
    const json::Json& additional = schema["additionalProperties"];
    if (!additional.is_boolean() && !additional.is_object()) return false;
  }
  return true;
}

// The first non-empty of the tool's "inputSchema" and "input_schema", else null; not a copy.
const json::Json* listed_input_schema(const json::Json& tool) {
  if (!tool.is_object()) return nullptr;
  for (const char* name : {"inputSchema", "input_schema"}) {
    auto it = tool.find(name);
    if (it != tool.end() && json::is_truthy(*it)) return &*it;
  }
  return nullptr;
}

// Null when the tool lists no schema; validate_input_schema then refuses it, while
// definition_record puts an empty object in its place.
json::Json input_schema_of(const json::Json& tool) {
  const json::Json* schema = listed_input_schema(tool);
  return schema ? *schema : json::Json();
}

// Whether `value` is the text `expected`.
bool is_text_content(const json::Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// Values that are not text are written as JSON, so the number 7 becomes "7"; only null takes the
// fallback.
std::string text_or(const json::Json& value, std::string fallback) {
  if (value.is_null()) return fallback;
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

// The empty object used for a missing schema matches kNoSchema in verify_loaded_schema, so a tool
// without a schema compares as unchanged.
json::Json definition_record(const json::Json& tool) {
  const json::Json description = field(tool, "description");
  const json::Json schema = input_schema_of(tool);
  return {{"description", json::is_truthy(description) ? description : json::Json("")},
          {"parameters", schema.is_null() ? json::Json::object() : schema}};
}

// The result refers into `tools`, so the caller must hold the listing for as long as it uses the
// entry.
const json::Json& find_listed_tool(const std::vector<json::Json>& tools,
                                   std::string_view server_name, std::string_view tool_name) {
  // All matches are gathered, because stopping at the first would let the order of the listing
  // decide between two tools of the same name.
  std::vector<const json::Json*> matches;
  for (const json::Json& tool : tools) {
    const json::Json name = field(tool, "name");
    if (name.is_string() && name.get_ref<const std::string&>() == tool_name) {
      matches.push_back(&tool);
    }
  }
  if (matches.empty()) {
    throw BridgeValueError(fmt::format(
        "Tool '{}' is no longer listed by MCP server '{}'. Refresh discovery and choose an "
        "available tool.",
        tool_name, server_name));
  }
  if (matches.size() > 1) {
    throw BridgeValueError(
        fmt::format("MCP server '{}' lists '{}' more than once; its identity is ambiguous.",
                    server_name, tool_name));
  }
  return *matches.front();
}

void validate_input_schema(const json::Json& schema, std::string_view server_name,
                           std::string_view tool_name) {
  const bool strict = is_strict_json(schema);
  if (!schema_is_well_formed(schema) || !strict) {
    throw BridgeValueError(
        fmt::format("MCP tool '{}' on server '{}' has a malformed input schema; refresh the server "
                    "definition before loading it.",
                    tool_name, server_name));
  }
}

// Starts from the listed entry, so members such as "annotations" carry over, and then overwrites
// the identity. The alias becomes the name to call, while the server's own name for the tool
// survives in "tool_name".
json::Json complete_tool_definition(const json::Json& tool, std::string_view server_name,
                                    std::string_view tool_name, std::string_view alias) {
  json::Json complete = tool.is_object() ? tool : json::Json::object();
  const json::Json schema = input_schema_of(tool);
  validate_input_schema(schema, server_name, tool_name);
  json::Json description = field(tool, "description");
  if (!json::is_truthy(description)) description = "";
  if (!description.is_string()) {
    throw BridgeTypeError(
        fmt::format("MCP tool '{}' on '{}' has an invalid description.", tool_name, server_name));
  }
  complete["name"] = alias;
  complete["callable_name"] = alias;
  complete["server_name"] = server_name;
  complete["tool_name"] = tool_name;
  complete["description"] = description;
  complete["inputSchema"] = schema;
  // The schema now stands under "inputSchema" whichever spelling the server used; leaving this one
  // in could show it twice.
  complete.erase("input_schema");
  return complete;
}

// Returns the error for the caller to throw. The detail is redacted as well as the names, since it
// can carry the text of another exception.
BridgeError invocation_error(std::string_view server_name, std::string_view tool_name,
                             std::string_view detail, std::exception_ptr cause) {
  return BridgeError(
      fmt::format("MCP tool '{}' on server '{}': {}.", sanitize_secret_text(tool_name),
                  sanitize_secret_text(server_name), sanitize_secret_text(detail)),
      std::move(cause));
}

// Only the schema is compared, so a changed description does not fail here. If "parameters" was
// loaded as {"type": "object"} and the server now adds a "required" list, the call is refused. A
// loaded record without "parameters" is refused too.
aio::Awaitable<json::Json> verify_loaded_schema(SessionPtr session, json::Json loaded,
                                                std::string server_name, std::string tool_name,
                                                Listing listing) {
  // Declared outside the try block because `tool` points into this listing and is still read after
  // it.
  ToolListing tools;
  const json::Json* tool = nullptr;
  std::exception_ptr failure;
  std::string detail;
  try {
    if (listing == Listing::kFresh) {
      tools = co_await all_server_tools(std::move(session));
    } else {
      tools = co_await kept_server_tools(std::move(session));
    }
    tool = &find_listed_tool(*tools, server_name, tool_name);
  } catch (const std::exception& e) {
    failure = std::current_exception();
    detail = std::string("could not revalidate: ") + e.what();
  }
  if (failure) throw invocation_error(server_name, tool_name, detail, failure);
  // A static object lets the comparison below pick either schema by reference, without copying.
  static const json::Json kNoSchema = json::Json::object();
  const json::Json* current = listed_input_schema(*tool);
  const json::Json* parameters = nullptr;
  if (loaded.is_object()) {
    auto it = loaded.find("parameters");
    if (it != loaded.end()) parameters = &*it;
  }
  if (!parameters || !json::same_value(current ? *current : kNoSchema, *parameters)) {
    throw invocation_error(server_name, tool_name, "loaded input schema has changed");
  }
  // Copied out, as the listing may be released when this coroutine ends.
  co_return *tool;
}

// Reuses definition_record and renames its "parameters" to "inputSchema". Annotations are null
// when the server lists none, so adding them later changes the revision. The tool's name is not
// part of it.
json::Json tool_revision(const json::Json& listed_tool) {
  json::Json revision = definition_record(listed_tool);
  revision["inputSchema"] = std::move(revision["parameters"]);
  revision.erase("parameters");
  revision["annotations"] = field(listed_tool, "annotations");
  return revision;
}

// One source is chosen whole: if `loaded` has content but no "server_name", the answer is
// "unknown", even when `metadata` has the name. With neither, "mcp__WyJmcyIsInJlYWQiXQ" decodes to
// "fs" and "read", while a hashed alias gives "unknown" and the alias itself.
std::pair<std::string, std::string> tool_identity(std::string_view alias, const json::Json& loaded,
                                                  const json::Json& metadata) {
  const json::Json* source = nullptr;
  if (json::is_truthy(loaded)) {
    source = &loaded;
  } else if (json::is_truthy(metadata)) {
    source = &metadata;
  }
  if (source != nullptr) {
    return {text_or(field(*source, "server_name"), "unknown"),
            text_or(field(*source, "tool_name"), std::string(alias))};
  }
  if (auto decoded = decode_mcp_alias(std::string(alias))) return *decoded;
  return {"unknown", std::string(alias)};
}

// A missing record arrives as null and so does not match.
bool registry_matches_identity(const json::Json& metadata, std::string_view server_name,
                               std::string_view tool_name) {
  return metadata.is_object() && is_text_content(field(metadata, "server_name"), server_name) &&
         is_text_content(field(metadata, "tool_name"), tool_name);
}

// The alias is computed again from the names rather than decoded, which also covers hashed
// aliases. The result is the `metadata` passed in, by reference, so it must outlive the use of the
// result.
const json::Json& validate_registry_identity(std::string_view alias, const json::Json& loaded,
                                             const json::Json& metadata,
                                             std::string_view server_name,
                                             std::string_view tool_name) {
  const bool valid = loaded.is_object() &&
                     is_text_content(field(loaded, "server_name"), server_name) &&
                     is_text_content(field(loaded, "tool_name"), tool_name) &&
                     alias == mcp_tool_alias(server_name, tool_name) &&
                     registry_matches_identity(metadata, server_name, tool_name);
  if (!valid) throw invocation_error(server_name, tool_name, "tool is unloaded or invalidated");
  return metadata;
}

aio::Awaitable<json::Json> load_selected_mcp_tool(LoadedTools* scope, json::Json server_name,
                                                  json::Json tool_name) {
  // Refused both for no scope at all and for a scope that holds no value.
  if (scope == nullptr || !scope->has_value()) {
    throw BridgeError("MCP tools can only be loaded during an active model_gateway request.");
  }
  const json::Json loaded_tools = **scope;
  co_await ensure_mcp_bridge_ready();
  if (!server_name.is_string() || !tool_name.is_string() ||
      server_name.get_ref<const std::string&>().empty() ||
      tool_name.get_ref<const std::string&>().empty()) {
    throw BridgeValueError(
        "Provide the exact non-empty MCP server_name and tool_name from discovery.");
  }
  const std::string server = server_name.get<std::string>();
  const std::string tool = tool_name.get<std::string>();
  SessionContext context = session_context();
  const std::string alias = mcp_tool_alias(server, tool);
  // Looks the record up anew on each call, so that the test after the waits sees the registry as
  // it is then.
  auto registry_record = [&]() -> json::Json {
    if (context.state == nullptr) return nullptr;
    return field(context.state->mcp_tool_registry, alias);
  };
  if (!registry_matches_identity(registry_record(), server, tool)) {
    throw BridgeValueError(fmt::format(
        "Unknown MCP tool '{}' on server '{}'. Refresh MCP discovery and select a listed tool.",
        tool, server));
  }
  // tool_records already leaves such aliases out; this holds for a registry entry that came
  // another way.
  if (is_builtin_tool_name(alias)) {
    throw BridgeValueError(fmt::format(
        "MCP tool identity '{}' conflicts with a built-in tool and cannot be loaded.", alias));
  }
  if (!context.loader) {
    throw BridgeError(fmt::format(
        "MCP server '{}' is unavailable. Reconnect or reload its configuration.", server));
  }
  SessionPtr session;
  std::exception_ptr failure;
  try {
    session = co_await context.loader(server);
  } catch (...) {
    // Lets a cancellation through, which would otherwise be reported as a failed connection.
    aio::rethrow_if_cancelled();
    failure = std::current_exception();
  }
  if (failure) {
    throw BridgeError(
        fmt::format("Unable to connect to MCP server '{}'. Reconnect or reload its configuration.",
                    server),
        failure);
  }
  // Must stay in scope to the end, because `listed` refers into it.
  ToolListing listing = co_await kept_server_tools(session);
  const json::Json& listed = find_listed_tool(*listing, server, tool);
  json::Json complete = complete_tool_definition(listed, server, tool, alias);
  if (text::cp_length(json::dumps_line(complete, /*ensure_ascii=*/false)) >
      static_cast<std::size_t>(TOOL_OUTPUT_CHAR_LIMIT)) {
    throw BridgeValueError(fmt::format(
        "MCP tool '{}' on server '{}' has a definition longer than {} characters; it cannot be "
        "loaded.",
        tool, server, TOOL_OUTPUT_CHAR_LIMIT));
  }
  // The stored record is smaller than the returned definition: "parameters" is what
  // verify_loaded_schema compares, and the two names are what validate_registry_identity looks
  // for.
  json::Json provider_definition = definition_record(listed);
  provider_definition["server_name"] = server;
  provider_definition["tool_name"] = tool;
  // Connecting and listing may both have waited since the first test. A per-server refresh removes
  // the server's entries before it lists them again, so a load that overlaps one can find its
  // record gone and must not store the tool.
  if (!registry_matches_identity(registry_record(), server, tool)) {
    throw BridgeError(
        fmt::format("MCP tool '{}' on server '{}' changed while loading.", tool, server));
  }
  json::Json updated = loaded_tools;
  updated[alias] = std::move(provider_definition);
  *scope = std::move(updated);
  co_return complete;
}

// Not a coroutine itself: it hands on the awaitable, which holds a pointer into `context`, so the
// context must outlive the load.
aio::Awaitable<json::Json> load_selected_mcp_tool(RequestContext& context, json::Json server_name,
                                                  json::Json tool_name) {
  return load_selected_mcp_tool(&context.loaded_mcp_bridge, std::move(server_name),
                                std::move(tool_name));
}

}  // namespace vilmep::ai::mcp_bridge
