/*
 * Wraps loaded MCP tool definitions as provider function schemas, and unpacks the calls a model
 * makes of them. Offering is synchronous: the session's registry and the request's loaded
 * definitions are joined by alias, and each match gets an envelope that parse_mcp_tool_call later
 * opens. The schema merely states the rationale rules to the model, so validate_mcp_rationale
 * checks them again on the call. Asking servers for definitions is a separate asynchronous path,
 * grouped so that each server's session is loaded once.
 */
#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/mcp_bridge/errors.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::ai::mcp_bridge {

namespace {

// Registered aliases of `aliases`, in order, each once: alias -> registry record.
json::Json requested_tools(const json::Json& registry, const std::vector<std::string>& aliases) {
  json::Json requested = json::Json::object();
  for (const std::string& alias : aliases) {
    const json::Json record = field(registry, alias);
    if (!record.is_null()) requested[alias] = record;
  }
  return requested;
}

// server -> (alias -> tool name), servers in order of first appearance.
json::Json group_requested_tools(const json::Json& requested) {
  json::Json groups = json::Json::object();
  for (const auto& [alias, record] : requested.items()) {
    const json::Json tool_name = record.at("tool_name");
    // The server name must be a string, or get throws before any server is asked; a tool name of
    // another type passes here and is skipped in load_server_definitions.
    groups[record.at("server_name").get<std::string>()][alias] = tool_name;
  }
  return groups;
}

aio::Awaitable<json::Json> load_server_definitions(json::Json requested, SessionPtr session) {
  ToolListing tools = co_await all_server_tools(std::move(session));
  // The pointers refer into the listing, so `tools` must stay alive as long as this map. If a
  // listing repeats a name, the last entry wins.
  std::map<std::string, const json::Json*> by_name;
  for (const json::Json& tool : *tools) {
    const json::Json name = field(tool, "name");
    if (name.is_string()) by_name[name.get<std::string>()] = &tool;
  }
  json::Json definitions = json::Json::object();
  for (const auto& [alias, tool_name] : requested.items()) {
    if (!tool_name.is_string()) continue;
    auto it = by_name.find(tool_name.get<std::string>());
    if (it != by_name.end()) definitions[alias] = definition_record(*it->second);
  }
  co_return definitions;
}

}  // namespace

json::Json mcp_rationale_schema() {
  return {{"type", "string"},
          {"description",
           fmt::format("Explain why this MCP tool call is needed in 1 to {} characters in "
                       "imperative mood.",
                       MCP_RATIONALE_MAX_LENGTH)},
          {"minLength", 1},
          {"maxLength", MCP_RATIONALE_MAX_LENGTH},
          {"pattern", "\\S"}};
}

// The tool's own schema is nested under "arguments", so a tool parameter that is itself called
// "rationale" cannot collide with the envelope's.
json::Json provider_arguments_schema(const json::Json& input_schema) {
  return {{"type", "object"},
          {"properties", {{"rationale", mcp_rationale_schema()}, {"arguments", input_schema}}},
          {"required", {"rationale", "arguments"}}};
}

json::Json provider_schema(std::string_view alias, const json::Json& metadata,
                           const json::Json& definition, std::string_view provider) {
  json::Json description = definition.at("description");
  // The registry's description is read only as the fallback, and at() throws if the record has
  // none.
  if (!json::is_truthy(description)) description = metadata.at("description");
  json::Json core = {{"name", alias},
                     {"description", description},
                     {"parameters", provider_arguments_schema(definition.at("parameters"))}};
  if (provider == "generic") return {{"type", "function"}, {"function", std::move(core)}};
  if (provider == "gemini") return core;
  json::Json flat = {{"type", "function"}};
  for (const auto& [key, value] : core.items())
    flat[key] = value;
  return flat;
}

std::vector<std::string> schemas_aliases(const std::vector<json::Json>& schemas,
                                         std::string_view provider) {
  std::vector<std::string> names;
  for (const json::Json& schema : schemas) {
    // `provider` must be the one the schemas were built for: a generic schema read as a flat one
    // has no top-level "name", and at() throws.
    const json::Json& named = provider == "generic" ? schema.at("function") : schema;
    names.push_back(named.at("name").get<std::string>());
  }
  return names;
}

ProviderTools load_provider_mcp_bridge(const std::optional<std::vector<std::string>>& enabled_tools,
                                       std::string_view provider, const LoadedTools& loaded) {
  ProviderTools result;
  // Absent differs from empty: with an empty list the loaded tools are still offered.
  if (!enabled_tools) return result;
  const SessionContext context = session_context();
  const json::Json registry =
      context.state != nullptr ? context.state->mcp_tool_registry : json::Json::object();
  const json::Json tools = loaded.value_or(json::Json::object());
  std::set<std::string> seen;
  auto add = [&](const std::string& name) {
    if (seen.insert(name).second) result.names.push_back(name);
  };
  for (const std::string& name : *enabled_tools) {
    // A registered alias that is not loaded is dropped, as it would have no schema. With "mcp__a"
    // and "mcp__b" both registered and enabled but only "mcp__b" loaded, the names are just
    // "mcp__b".
    if (is_builtin_tool_name(name) || !registry.contains(name)) add(name);
  }
  for (const auto& [alias, definition] : tools.items()) {
    // The registry may no longer hold an alias that was loaded, and provider_schema needs its
    // record; a built-in tool keeps its name against an alias.
    if (!registry.contains(alias) || is_builtin_tool_name(alias)) continue;
    result.schemas.push_back(provider_schema(alias, registry.at(alias), definition, provider));
    add(alias);
  }
  return result;
}

std::string validate_mcp_rationale(const json::Json& rationale) {
  if (!rationale.is_string()) {
    throw BridgeTypeError("MCP tool call requires a string model rationale.");
  }
  const std::string& text = rationale.get_ref<const std::string&>();
  if (text::strip(text).empty())
    throw BridgeValueError("MCP tool call rationale must not be blank.");
  // The whole text counts, surrounding blanks included, and in code points: 160 two-byte letters
  // pass, 161 throw.
  if (text::cp_length(text) > MCP_RATIONALE_MAX_LENGTH) {
    throw BridgeValueError(fmt::format("MCP tool call rationale must be at most {} characters.",
                                       MCP_RATIONALE_MAX_LENGTH));
  }
  return text;
}

std::pair<json::Json, std::string> parse_mcp_tool_call(const json::Json& payload) {
  if (!payload.is_object()) {
    throw BridgeTypeError(
        "MCP tool arguments must be an object containing rationale and arguments.");
  }
  std::string rationale = validate_mcp_rationale(field(payload, "rationale"));
  const json::Json arguments = field(payload, "arguments");
  // An empty object is accepted, but a tool without parameters still needs one: a missing key
  // fails here.
  if (!arguments.is_object()) {
    throw BridgeTypeError("MCP tool arguments must contain an arguments object.");
  }
  return {arguments, std::move(rationale)};
}

aio::Awaitable<json::Json> bind_mcp_tool_definitions(json::Json registry,
                                                     std::vector<std::string> aliases,
                                                     SessionLoader load_session) {
  const json::Json groups = group_requested_tools(requested_tools(registry, aliases));
  json::Json definitions = json::Json::object();
  for (const auto& [server_name, requested] : groups.items()) {
    json::Json loaded;
    try {
      SessionPtr session = co_await load_session(server_name);
      loaded = co_await load_server_definitions(requested, std::move(session));
    } catch (...) {
      // Cancellation also lands in this catch and must go on to the caller; swallowed, it would
      // let the loop turn to the next server.
      aio::rethrow_if_cancelled();
      continue;
    }
    // Merged only once the whole server succeeded. Aliases are unique across groups, so nothing is
    // overwritten.
    for (const auto& [alias, definition] : loaded.items())
      definitions[alias] = definition;
  }
  co_return definitions;
}

}  // namespace vilmep::ai::mcp_bridge
