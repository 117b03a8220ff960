// The generic provider's tool layer: the offered tool list and the dispatch of one reply's calls.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"

#include "vilmep/ai/generic.hpp"
#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"
#include "vilmep/ai/mcp_bridge/registry.hpp"
#include "vilmep/ai/mcp_tool_call.hpp"
#include "vilmep/ai/result_checker.hpp"
#include "vilmep/ai/result_schema.hpp"
#include "vilmep/ai/tool_dispatcher.hpp"
#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/exceptions.hpp"

namespace vilmep::ai::generic {
namespace {

// A name that is not text, such as the null of a call without one, matches nothing, so handle_call
// answers it as a disabled tool. The comparison is exact, case included.
bool is_enabled(const std::vector<std::string>& enabled_tools, const json::Json& name) {
  if (!name.is_string()) return false;
  const auto& text = name.get_ref<const std::string&>();
  for (const std::string& enabled : enabled_tools) {
    if (enabled == text) return true;
  }
  return false;
}

// The tool name as the texts write it: the text itself, None when missing.
std::string name_text(const json::Json& name) {
  if (name.is_string()) return name.get<std::string>();
  if (name.is_null()) return "None";
  return json::py_repr(name);
}

// The list goes into both the warning in the log and the text the model reads, so the two show the
// same names.
std::string enabled_list(const std::vector<std::string>& enabled_tools) {
  return json::py_repr(json::Json(enabled_tools));
}

// Gives a reference into `map`, or `fallback` itself when the key is missing, so both must outlive
// the result. A key that is present with any other kind of value throws, a null included; `what`
// only words that error.
const json::Json& object_member(const json::Json& map, const char* key, const json::Json& fallback,
                                const char* what) {
  auto it = map.find(key);
  if (it == map.end()) return fallback;
  if (!it->is_object())
    throw std::runtime_error(std::string("malformed reply: ") + what + " is not an object");
  return *it;
}

// The outcome of one call: the tool message's content, or the accepted final answer.
struct CallOutcome {
  // Each return in handle_call fills exactly one of the two. invoke_tool_calls relies on this:
  // once it has seen no final answer it reads `output` without testing it.
  std::optional<std::string> output;
  std::optional<json::Json> final_answer;
};

// Runs an enabled, registered or "mcp__" tool; its failures become text.
aio::Awaitable<std::string> run_enabled_call(std::string name, json::Json arguments,
                                             MCPAccessPolicy mcp_access_policy,
                                             RequestContext& context) {
  logging::Logger& log = logging::get_logger();
  const Tool* tool = tools::TOOL_MAPPING().find(name);
  const bool is_mcp = name.starts_with(mcp_bridge::kMcpAliasPrefix);
  // An "mcp__" name needs no entry in the mapping, because the bridge finds its tool later by
  // alias. Any other name without an entry is answered here as text.
  if (!tool && !is_mcp) {
    log.error("No tool registered for '{}'", name);
    co_return "ERROR - no tool for " + name;
  }
  try {
    if (tool) {
      std::string output = co_await tool_dispatcher(*tool, std::move(arguments), context);
      co_return output;
    }
    std::string output =
        co_await dispatch_mcp_tool_call(name, std::move(arguments), mcp_access_policy, context);
    co_return output;
  } catch (const VilmepToolCallRepeatError&) {
    // Handlers are tried in order, so this one and the next stand before the general one. Both
    // exceptions leave invoke_tool_calls too, which catches nothing, and the turn's messages
    // gathered so far are dropped with it.
    throw;
  } catch (const VilmepAbortChat&) {
    throw;
  } catch (const std::exception& e) {
    log.error("Error invoking tool '{}': {}", name, e.what());
    co_return "ERROR executing " + name + ": " + e.what();
  }
}

// Takes one call through fixed steps: shape, argument parsing, result submission, the enabled
// check, then the run. A wrong shape throws and ends the whole turn, while unparsable argument
// text, a refused result or a disabled tool only gives text for that call's message. The values
// are the coroutine's own copies, but `context` is a reference and must live until the call is
// done.
aio::Awaitable<CallOutcome> handle_call(json::Json call, std::vector<std::string> enabled_tools,
                                        schema::RecordPtr response_format,
                                        MCPAccessPolicy mcp_access_policy,
                                        RequestContext& context) {
  if (!call.is_object()) throw std::runtime_error("malformed reply: a tool call is not an object");
  // Static because object_member may return a reference to it; a temporary would be gone before
  // `function` is read.
  static const json::Json kNoFunction = json::Json::object();
  const json::Json& function =
      object_member(call, "function", kNoFunction, "a tool call's function");
  const json::Json name = function.value("name", json::Json(nullptr));
  const std::string name_shown = name_text(name);
  // A call without arguments is parsed as "{}" and so runs with an empty object.
  const json::Json arguments_text = function.value("arguments", json::Json("{}"));
  if (!arguments_text.is_string()) {
    throw std::runtime_error("malformed reply: the arguments of " + name_shown + " are not text");
  }

  json::Json arguments;
  try {
    arguments = json::parse(arguments_text.get_ref<const std::string&>());
  } catch (const json::ParseError& e) {
    logging::get_logger().error("Error decoding JSON arguments for {}: {}", name_shown, e.what());
    co_return CallOutcome{"ERROR decoding arguments for " + name_shown + ": " + e.what(), {}};
  }

  // Tested before the enabled list, so the result tool works without being listed there. Without a
  // response format the name gets no special treatment and must be enabled like any other.
  if (response_format && name == "submit_result") {
    CheckResult check = result_checker(arguments, *response_format, context);
    // The parsed arguments are themselves the final answer. A refused result instead sends the
    // checker's text back as the tool message, and the turn goes on with the next call.
    if (check.accepted) co_return CallOutcome{std::nullopt, std::move(arguments)};
    co_return CallOutcome{std::move(check.text), {}};
  }
  if (!is_enabled(enabled_tools, name)) {
    const std::string listed = enabled_list(enabled_tools);
    logging::get_logger().warning("LLM attempted to call disabled tool: '{}'. Enabled tools: {}",
                                  name_shown, listed);
    co_return CallOutcome{
        "ERROR: Tool '" + name_shown + "' is disabled. Available tools: " + listed, {}};
  }
  // The name passed is_enabled, so it is a string and `name_shown` is exactly that string, not a
  // rendering of some other value.
  std::string output =
      co_await run_enabled_call(name_shown, std::move(arguments), mcp_access_policy, context);
  co_return CallOutcome{std::move(output), {}};
}

}  // namespace

// The order is fixed: the result tool first, then the enabled built-in tools in their registry
// order, then the MCP schemas. The MCP schemas are added without a look at `enabled_tools`, yet
// handle_call checks their names against it, so an alias offered here must be in that list to run.
json::Json generic_tool_schemas(const std::vector<std::string>& enabled_tools,
                                const std::vector<json::Json>& mcp_schemas,
                                const schema::Record* response_format) {
  json::Json offered = json::Json::array();
  if (response_format) offered.push_back(result_schema(*response_format));
  for (const json::Json& entry : tools::GENERIC_TOOL_SCHEMAS()) {
    if (is_enabled(enabled_tools, entry.at("function").at("name"))) offered.push_back(entry);
  }
  for (const json::Json& entry : mcp_schemas)
    offered.push_back(entry);
  return offered;
}

// Runs the calls one after another in the order of the reply; each is finished before the next
// starts. The first accepted result ends the turn: calls after it are not run, and neither they
// nor the submission itself get a tool message.
aio::Awaitable<ToolTurn> invoke_tool_calls(json::Json completion,
                                           std::vector<std::string> enabled_tools,
                                           schema::RecordPtr response_format,
                                           MCPAccessPolicy mcp_access_policy,
                                           RequestContext& context) {
  ToolTurn turn;
  const json::Json& message = first_message(completion);
  // The assistant's message goes in before the tool messages, whose ids refer to the calls it
  // holds.
  if (!message.empty()) turn.messages.push_back(clean_message(message));
  const json::Json calls = message.value("tool_calls", json::Json::array());
  if (!calls.is_array()) throw std::runtime_error("malformed reply: \"tool_calls\" is not a list");

  for (const json::Json& call : calls) {
    CallOutcome outcome =
        co_await handle_call(call, enabled_tools, response_format, mcp_access_policy, context);
    if (outcome.final_answer) {
      turn.final_answer = std::move(*outcome.final_answer);
      break;
    }
    json::Json tool_message = json::Json::object();
    tool_message["role"] = "tool";
    // A call without an id still gets the key, holding null.
    tool_message["tool_call_id"] = call.value("id", json::Json(nullptr));
    tool_message["content"] = std::move(*outcome.output);
    turn.messages.push_back(std::move(tool_message));
  }
  co_return turn;
}

}  // namespace vilmep::ai::generic
