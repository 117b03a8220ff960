/*
 * Carries out the function calls in one model reply and collects what the next turn needs.
 * invoke_tool_calls takes the parts in order and either checks a final answer or sends an enabled
 * call through run_tool to tool_dispatcher. Rejected answers, disabled tools and ordinary tool
 * failures become error responses for the model, while two exception types leave the function. The
 * outcome holds the model's own parts, the responses and, once accepted, the final answer.
 */
#include "vilmep/ai/gemini/dispatch.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/json/py_repr.hpp"
#include "base/log/logging.hpp"

#include "vilmep/ai/gemini/content.hpp"
#include "vilmep/ai/mcp_bridge/invocation.hpp"
#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"
#include "vilmep/ai/mcp_bridge/registry.hpp"
#include "vilmep/ai/result_checker.hpp"
#include "vilmep/ai/tool_dispatcher.hpp"
#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/exceptions.hpp"

namespace vilmep::ai::gemini {
namespace {

constexpr std::string_view kSubmitResult = "submit_result";

json::Json error_response(std::string name, std::string text) {
  return function_response_part(std::move(name), json::Json{{"error", std::move(text)}});
}

std::string names_repr(const std::vector<std::string>& names) {
  return json::py_repr(json::Json(names));
}

// The result of one enabled call: the tool's output, or none when no tool has the name.
aio::Awaitable<std::optional<std::string>> run_tool(std::string tool_name, json::Json args,
                                                    MCPAccessPolicy mcp_access_policy,
                                                    RequestContext& context) {
  if (const Tool* tool = tools::TOOL_MAPPING().find(tool_name)) {
    // The dispatcher gets a copy, so moving it leaves the registered tool intact.
    Tool registered = *tool;
    std::string output = co_await tool_dispatcher(std::move(registered), std::move(args), context);
    co_return output;
  }
  // Reached only when no registered tool has this name, so a registered tool wins over an MCP
  // alias.
  if (tool_name.starts_with(mcp_bridge::kMcpAliasPrefix)) {
    auto [arguments, rationale] = mcp_bridge::parse_mcp_tool_call(args);
    // All MCP aliases run through one invocation tool, so the alias and the access policy must
    // travel inside the call's arguments.
    json::Json call = json::Json::object();
    call["alias"] = tool_name;
    call["arguments"] = std::move(arguments);
    call["rationale"] = std::move(rationale);
    call["mcp_access_policy"] = enum_value(mcp_access_policy);
    std::string output =
        co_await tool_dispatcher(mcp_bridge::mcp_invocation_tool(), std::move(call), context);
    co_return output;
  }
  // The empty result makes the caller answer with a "not found" error, so the model still gets a
  // response to its call.
  logging::get_logger().error("Tool '{}' not found in tool_mapping.", tool_name);
  co_return std::nullopt;
}

}  // namespace

aio::Awaitable<ToolCallOutcome> invoke_tool_calls(json::Json response,
                                                  std::vector<std::string> enabled_tools,
                                                  schema::RecordPtr response_format,
                                                  MCPAccessPolicy mcp_access_policy,
                                                  RequestContext& context) {
  ToolCallOutcome outcome;
  outcome.model_parts = first_candidate_parts(response);
  auto& log = logging::get_logger();
  // Each call is awaited before the next part is read, so tools run one after another and
  // responses keep the order of the calls.
  for (const json::Json& part : outcome.model_parts) {
    // This copies the name and arguments out of the part, so moving them later does not alter
    // model_parts.
    std::optional<FunctionCall> call = function_call_of(part);
    if (!call) continue;
    const std::string& tool_name = call->name;

    // Tested before the enabled list, so the final-answer tool need not appear there. Without a
    // response format the name is treated like any other tool.
    if (tool_name == kSubmitResult && response_format) {
      CheckResult check = result_checker(call->args, *response_format, context, LlmFamily::GEMINI);
      if (check.accepted) {
        outcome.final_answer = std::move(call->args);
        // An accepted answer ends the batch: with calls A, submit_result, B, tool A has run and B
        // never does. A rejected one sends the checker's text back and the loop goes on.
        break;
      }
      outcome.tool_responses.push_back(error_response(tool_name, std::move(check.text)));
      continue;
    }

    if (std::find(enabled_tools.begin(), enabled_tools.end(), tool_name) == enabled_tools.end()) {
      log.warning("LLM attempted to call disabled tool: '{}'.", tool_name);
      outcome.tool_responses.push_back(error_response(
          tool_name,
          "Tool '" + tool_name + "' is disabled. Available tools: " + names_repr(enabled_tools)));
      continue;
    }

    std::optional<std::string> failure;
    try {
      std::optional<std::string> output =
          co_await run_tool(tool_name, std::move(call->args), mcp_access_policy, context);
      outcome.tool_responses.push_back(
          output ? function_response_part(tool_name, json::Json{{"output", std::move(*output)}})
                 : error_response(tool_name, "Tool " + tool_name + " not found."));
    } catch (const VilmepToolCallRepeatError&) {
      throw;
    } catch (const VilmepAbortChat&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      log.error("Error executing tool '{}': {}", tool_name, *failure);
      outcome.tool_responses.push_back(
          error_response(tool_name, "Error executing tool " + tool_name + ": " + *failure));
    }
  }
  co_return outcome;
}

}  // namespace vilmep::ai::gemini
