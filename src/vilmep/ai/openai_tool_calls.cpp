/*
 * Turns enabled tools into request schemas and a reply's function calls into answers.
 * invoke_tool_calls takes the items that function_calls picked out, decodes the arguments of one
 * call at a time and passes it down a chain of branches, where each branch relies on the earlier
 * ones not having matched. Calls that get through the chain go to run_tool_guarded, which wraps
 * run_tool and turns ordinary exceptions into text. The request's context is shared by reference
 * throughout, so a later call sees what an earlier one changed.
 */
#include "vilmep/ai/openai_tool_calls.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"

#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"
#include "vilmep/ai/mcp_bridge/registry.hpp"
#include "vilmep/ai/mcp_tool_call.hpp"
#include "vilmep/ai/openai_reply_error.hpp"
#include "vilmep/ai/result_checker.hpp"
#include "vilmep/ai/result_schema.hpp"
#include "vilmep/ai/tool_dispatcher.hpp"
#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/exceptions.hpp"

namespace vilmep::ai::openai {

namespace {

bool is_mcp_alias(std::string_view name) {
  return name.starts_with(mcp_bridge::kMcpAliasPrefix);
}

// A text member of a function-call item, `fallback` when absent.
std::string call_member(const json::Json& call, const std::string& key, std::string fallback) {
  // The fallback covers absence only: a member that is present but null or a number throws,
  // because a null is not a string.
  const auto it = call.find(key);
  if (it == call.end()) return fallback;
  if (!it->is_string()) throw OpenAIReplyError("a function call's \"" + key + "\" is not text");
  return it->get<std::string>();
}

json::Json output_item(const std::string& call_id, const std::string& output) {
  json::Json item = json::Json::object();
  item["type"] = "function_call_output";
  item["call_id"] = call_id;
  item["output"] = output;
  return item;
}

// Runs a built-in tool, or the MCP tool behind an alias, through the tool dispatcher.
aio::Awaitable<std::string> run_tool(std::string tool_name, json::Json arguments,
                                     MCPAccessPolicy mcp_access_policy,
                                     const tools::ToolMapping* tool_mapping,
                                     RequestContext& context) {
  // The mapping is searched before the alias prefix is tested, so a registered tool whose name
  // starts with that prefix wins over the MCP bridge.
  if (const Tool* registered = tool_mapping->find(tool_name)) {
    // The dispatcher is given a copy to move from; the registered entry has to stay intact for
    // later calls.
    Tool tool = *registered;
    std::string output = co_await tool_dispatcher(std::move(tool), std::move(arguments), context);
    co_return output;
  }
  if (is_mcp_alias(tool_name)) {
    std::string output = co_await dispatch_mcp_tool_call(tool_name, std::move(arguments),
                                                         mcp_access_policy, context);
    co_return output;
  }
  // Reached when a name is enabled but the mapping in use has no entry for it, as can happen with
  // a caller's own tool_mapping.
  logging::get_logger().error("No tool registered for '{}'", tool_name);
  co_return "ERROR - no tool for " + tool_name;
}

// run_tool with the tool's failures turned into text for the model.
aio::Awaitable<std::string> run_tool_guarded(std::string tool_name, json::Json arguments,
                                             MCPAccessPolicy mcp_access_policy,
                                             const tools::ToolMapping* tool_mapping,
                                             RequestContext& context) {
  // Holds the message beyond the handler, where the exception object is gone. tool_name is passed
  // on by copy for a similar reason: the messages below still need it.
  std::string failure;
  try {
    std::string output = co_await run_tool(tool_name, std::move(arguments), mcp_access_policy,
                                           tool_mapping, context);
    co_return output;
  } catch (const VilmepToolCallRepeatError&) {
    // Handlers are tried in order, so the two rethrowing ones must stay ahead of the
    // std::exception handler, which would turn whatever it catches into text for the model.
    throw;
  } catch (const VilmepAbortChat&) {
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  logging::get_logger().error("Error invoking tool '{}': {}", tool_name, failure);
  co_return "ERROR executing " + tool_name + ": " + failure;
}

}  // namespace

json::Json openai_tool_schemas(const std::vector<std::string>& enabled_tools,
                               const std::vector<json::Json>& mcp_schemas,
                               const schema::RecordPtr& response_format) {
  json::Json tools = json::Json::array();
  if (response_format) tools.push_back(result_schema(*response_format, LlmFamily::OPENAI));
  for (const json::Json& entry : tools::OPENAI_TOOL_SCHEMAS()) {
    const std::string& name = entry.at("name").get_ref<const std::string&>();
    // Looping over the catalogue and not over enabled_tools fixes the order and drops duplicates:
    // enabled {"b", "a", "b"} against a catalogue of a, b gives a, b. An enabled name without a
    // catalogue entry adds nothing.
    if (std::find(enabled_tools.begin(), enabled_tools.end(), name) != enabled_tools.end()) {
      tools.push_back(entry);
    }
  }
  for (const json::Json& entry : mcp_schemas)
    tools.push_back(entry);
  return tools;
}

bool is_loaded_mcp_tool_available(const std::string& tool_name, const RequestContext& context) {
  // Only this one name is asked for, and a returned schema must carry exactly that name; an empty
  // schema list therefore means not available.
  const std::optional<std::vector<std::string>> names = std::vector<std::string>{tool_name};
  const mcp_bridge::ProviderTools loaded =
      mcp_bridge::load_provider_mcp_bridge(names, "openai", context.loaded_mcp_bridge);
  return std::any_of(loaded.schemas.begin(), loaded.schemas.end(), [&](const json::Json& entry) {
    const auto name = entry.find("name");
    return name != entry.end() && *name == tool_name;
  });
}

json::Json function_calls(const json::Json& response) {
  json::Json calls = json::Json::array();
  if (!response.is_object()) throw OpenAIReplyError("the reply is not an object");
  const auto output = response.find("output");
  if (output == response.end()) return calls;
  if (!output->is_array()) throw OpenAIReplyError("\"output\" is not a list");
  for (const json::Json& item : *output) {
    if (!item.is_object()) throw OpenAIReplyError("an output item is not an object");
    const auto type = item.find("type");
    // An item with no "type", or with one that is not this text, is skipped without an error.
    // Matches are copied, so the list does not depend on the reply staying alive.
    if (type != item.end() && *type == "function_call") calls.push_back(item);
  }
  return calls;
}

aio::Awaitable<ToolCallsResult> invoke_tool_calls(json::Json response,
                                                  std::vector<std::string> enabled_tools,
                                                  ToolCallOptions options,
                                                  RequestContext& context) {
  const tools::ToolMapping* tool_mapping =
      options.tool_mapping != nullptr ? options.tool_mapping : &tools::TOOL_MAPPING();
  ToolCallsResult result;
  // Collecting the whole list first means that a malformed output item throws before a tool has
  // run. The text members are checked per call inside the loop, so a bad one there can throw after
  // earlier calls have run.
  const json::Json calls = function_calls(response);
  for (const json::Json& call : calls) {
    const std::string tool_name = call_member(call, "name", "");
    const std::string call_id = call_member(call, "call_id", "");
    // A call without "arguments" decodes as an empty object, while an empty text is handed to the
    // parser as it is.
    const std::string arguments_text = call_member(call, "arguments", "{}");
    json::Json arguments;
    std::optional<std::string> decode_error;
    try {
      arguments = json::parse(arguments_text);
    } catch (const json::ParseError& error) {
      decode_error = error.what();
    }

    std::string output;
    // Must come first: after a failed parse `arguments` is still null and must not reach the
    // checker or a tool.
    if (decode_error) {
      logging::get_logger().error("Error decoding JSON arguments for {}: {}", tool_name,
                                  *decode_error);
      output = "ERROR decoding arguments for " + tool_name + ": " + *decode_error;
    } else if (tool_name == "submit_result" && options.response_format) {
      // Tested ahead of the enabled list, so submit_result need not be in enabled_tools when a
      // format is set. The call sits outside run_tool_guarded, so what the checker throws leaves
      // the dispatch and does not become text.
      const CheckResult check =
          result_checker(arguments, *options.response_format, context, LlmFamily::OPENAI);
      if (check.accepted) {
        // Outputs of the calls before this one stay in the result; the accepted call itself adds
        // none.
        result.final_answer = std::move(arguments);
        co_return result;
      }
      output = check.text;
    } else if (std::find(enabled_tools.begin(), enabled_tools.end(), tool_name) ==
               enabled_tools.end()) {
      const std::string enabled = json::py_repr(json::Json(enabled_tools));
      logging::get_logger().warning("LLM attempted to call disabled tool: '{}'. Enabled tools: {}",
                                    tool_name, enabled);
      output = "ERROR: Tool '" + tool_name + "' is disabled. Available tools: " + enabled;
    } else if (is_mcp_alias(tool_name) && !is_loaded_mcp_tool_available(tool_name, context)) {
      // Checked right before the run because an earlier call may have changed the context's
      // bridge. Being loaded is not enough: enabled_tools is fixed for this dispatch, so an alias
      // missing from it was already refused above.
      output = "ERROR: MCP tool '" + tool_name +
               "' is no longer available. Load it again before invocation.";
    } else {
      output = co_await run_tool_guarded(tool_name, std::move(arguments), options.mcp_access_policy,
                                         tool_mapping, context);
    }
    // Every branch that does not return ends here, which gives each answered call exactly one item
    // under its own call_id.
    result.outputs.push_back(output_item(call_id, output));
  }
  co_return result;
}

}  // namespace vilmep::ai::openai
