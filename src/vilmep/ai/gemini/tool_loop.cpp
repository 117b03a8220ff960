#include "vilmep/ai/gemini/tool_loop.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/log/logging.hpp"

#include "vilmep/ai/gemini/content.hpp"
#include "vilmep/ai/gemini/declarations.hpp"
#include "vilmep/ai/gemini/dispatch.hpp"
#include "vilmep/ai/gemini/history.hpp"
#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/relays.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/session/utils.hpp"

namespace vilmep::ai::gemini {
namespace {

struct UsageTotals {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double cost = 0.0;

  // A reply without a usage record (or a member of it) adds nothing for what is missing.
  void add(const json::Json& usage) {
    if (!usage.is_object()) return;
    input_tokens += number(usage, "input_tokens").value_or(0);
    output_tokens += number(usage, "output_tokens").value_or(0);
    cost += number<double>(usage, "cost").value_or(0.0);
  }

  template <class T = std::int64_t>
  static std::optional<T> number(const json::Json& usage, const char* key) {
    const auto it = usage.find(key);
    if (it == usage.end() || !it->is_number()) return std::nullopt;
    return it->get<T>();
  }

  json::Json to_json() const {
    json::Json out = json::Json::object();
    out["input_tokens"] = input_tokens;
    out["output_tokens"] = output_tokens;
    out["cost"] = cost;
    return out;
  }
};

// The configuration of one tool-loop request for `model`.
json::Json turn_config(LlmModel model, const std::optional<std::string>& system_instruction,
                       const json::Json& declarations) {
  json::Json config = gen_model_config(model);
  if (system_instruction) config["system_instruction"] = *system_instruction;
  config["automatic_function_calling"] = {{"disable", true}};
  if (!declarations.empty()) {
    config["tools"] = json::Json::array({json::Json{{"function_declarations", declarations}}});
  }
  return config;
}

// One relay request for the turn. Every failure, the goal-record read included, comes back as
// "Gemini API call failed during tool loop: ..." with the failure nested.
aio::Awaitable<GeminiRelayReply> send_turn(LlmModel model, json::Json messages,
                                           std::optional<std::string> system_instruction,
                                           json::Json declarations,
                                           std::optional<double> proxy_timeout) {
  try {
    const LlmModel sent = apply_thinking_boost(model);
    json::Json request = gemini_request(sent, std::move(messages),
                                        turn_config(sent, system_instruction, declarations));
    std::string name(sent.name());
    GeminiRelayReply reply = co_await gemini_relay(std::move(request), proxy_timeout, name);
    co_return reply;
  } catch (const std::exception& e) {
    const std::string message = std::string("Gemini API call failed during tool loop: ") + e.what();
    logging::get_logger().error("{}", message);
    std::throw_with_nested(std::runtime_error(message));
  }
}

}  // namespace

aio::Awaitable<ProviderReply> call_gemini_tools(LlmModel model, std::string prompt,
                                                GeminiOptions options,
                                                std::optional<double> proxy_timeout,
                                                MCPAccessPolicy mcp_access_policy,
                                                RequestContext& context) {
  auto& log = logging::get_logger();
  GeminiHistory history = prepare_gemini_history(options, prompt);
  json::Json messages = std::move(history.contents);
  UsageTotals totals;
  ProviderReply result;
  int bad_response_count = 0;
  const int max_turns = options.max_tool_calls;

  for (int call_count = 0; call_count < max_turns; ++call_count) {
    log.debug("Gemini tool call iteration: {}", call_count + 1);
    mcp_bridge::ProviderTools offered = mcp_bridge::load_provider_mcp_bridge(
        options.tool_names, "gemini", context.loaded_mcp_bridge);
    json::Json declarations =
        gemini_tool_declarations(offered.names, offered.schemas, options.response_format);

    GeminiRelayReply reply = co_await send_turn(model, messages, history.system_instruction,
                                                std::move(declarations), proxy_timeout);
    totals.add(reply.usage);

    ToolCallOutcome outcome = co_await invoke_tool_calls(
        reply.response, offered.names, options.response_format, mcp_access_policy, context);
    if (outcome.final_answer) {
      result.results.push_back(std::move(*outcome.final_answer));
      result.usage = totals.to_json();
      co_return result;
    }
    if (!outcome.model_parts.empty()) {
      messages =
          extend_message_history(std::move(messages), "model", std::move(outcome.model_parts));
    }
    if (!outcome.tool_responses.empty()) {
      bad_response_count = 0;
      messages =
          extend_message_history(std::move(messages), "user", std::move(outcome.tool_responses));
      continue;
    }
    if (!options.response_format) {
      result.results.push_back(response_text(reply.response));
      result.usage = totals.to_json();
      co_return result;
    }
    if (++bad_response_count >= kMaxInvalidResponses) {
      const std::string message =
          "LLM made " + std::to_string(kMaxInvalidResponses) + " consecutive invalid responses";
      log.warning("{}", message);
      throw VilmepInvalidResponseError(message);
    }
    messages = extend_message_history(std::move(messages), "user",
                                      json::Json::array({text_part(std::string(kSubmitReminder))}));
    log.info("LLM did not call any tool; prompting to call submit_result.");
  }

  log.warning("Reached maximum tool calls ({}) without final response for Gemini.", max_turns);
  cout("\nMaximum number of tool calls reached.", "yellow");
  throw NoAnswerError();
}

}  // namespace vilmep::ai::gemini
