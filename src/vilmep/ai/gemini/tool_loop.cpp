/*
 * Runs a Gemini conversation with function calls by supplying the shared turn loop with its steps.
 * GeminiTurns keeps the conversation, the offered tools and the last reply between steps:
 * send_request fills the last two, run_tool_calls reads them and extends the conversation, and
 * text_answer reads the same reply. A request must therefore come before the other steps of its
 * turn. send_turn adds the model choice and wraps failures.
 */
#include "vilmep/ai/gemini/tool_loop.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/log/logging.hpp"

#include "vilmep/ai/gemini/content.hpp"
#include "vilmep/ai/gemini/declarations.hpp"
#include "vilmep/ai/gemini/dispatch.hpp"
#include "vilmep/ai/gemini/history.hpp"
#include "vilmep/ai/gemini/settings.hpp"
#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"
#include "vilmep/ai/relays.hpp"
#include "vilmep/ai/turn_loop.hpp"

namespace vilmep::ai::gemini {
namespace {

// The configuration of one tool-loop request for `model`.
json::Json turn_config(LlmModel model, const std::optional<std::string>& system_instruction,
                       const json::Json& declarations) {
  json::Json config = gen_model_config(model);
  if (system_instruction) config["system_instruction"] = *system_instruction;
  // invoke_tool_calls runs the functions a reply asks for, so automatic calling is turned off to
  // keep them from being carried out elsewhere.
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
                                           std::optional<Seconds> proxy_timeout) {
  try {
    // The configuration and the relay's name argument both come from the chosen model; taking them
    // from the argument would pair one model's id with another's thinking settings. Each turn
    // starts again from the call's own model, so clearing the flag returns to it.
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

// The wire shape of the turn loop: every request carries the whole conversation; the model's
// turn and the function responses are appended to it.
class GeminiTurns final : public ProviderTurns {
 public:
  GeminiTurns(const ModelCall& call, GeminiHistory history, GeminiOptions options,
              RequestContext& context)
      : call_(call),
        messages_(std::move(history.contents)),
        system_instruction_(std::move(history.system_instruction)),
        options_(std::move(options)),
        context_(context) {}

  aio::Awaitable<json::Json> send_request() override {
    // Kept in a member because run_tool_calls must check the reply against the same names this
    // request offered.
    offered_ = mcp_bridge::load_provider_mcp_bridge(options_.tool_names, "gemini",
                                                    context_.loaded_mcp_bridge);
    json::Json declarations =
        gemini_tool_declarations(offered_.names, offered_.schemas, options_.response_format);
    // The conversation is passed as a copy, since the next turn extends and resends it.
    reply_ = co_await send_turn(call_.model, messages_, system_instruction_,
                                std::move(declarations), call_.proxy_timeout);
    co_return reply_.usage;
  }

  aio::Awaitable<TurnOutcome> run_tool_calls() override {
    // The dispatch gets its own copy of the reply, so text_answer can still read it afterwards.
    ToolCallOutcome calls =
        co_await invoke_tool_calls(reply_.response, offered_.names, options_.response_format,
                                   call_.mcp_access_policy, context_);
    TurnOutcome outcome;
    if (calls.final_answer) {
      outcome.final_answer = std::move(calls.final_answer);
      co_return outcome;
    }
    // An empty model turn is not sent back.
    if (!calls.model_parts.empty()) {
      messages_ =
          extend_message_history(std::move(messages_), "model", std::move(calls.model_parts));
    }
    // The responses must follow the model turn that made the calls. With none, tools_answered
    // stays false, which marks the reply as one without tool calls.
    if (!calls.tool_responses.empty()) {
      outcome.tools_answered = true;
      messages_ =
          extend_message_history(std::move(messages_), "user", std::move(calls.tool_responses));
    }
    co_return outcome;
  }

  // The reply's text, "" when it has none.
  std::optional<json::Json> text_answer() override { return response_text(reply_.response); }

  // run_tool_calls has already appended the model's turn, so only the reminder is added here; the
  // generic provider has to add both.
  void remind(std::string_view reminder) override {
    messages_ = extend_message_history(std::move(messages_), "user",
                                       json::Json::array({text_part(std::string(reminder))}));
  }

 private:
  // Held by reference, so the call and the context must outlive this object.
  const ModelCall& call_;
  json::Json messages_;
  const std::optional<std::string> system_instruction_;
  const GeminiOptions options_;
  RequestContext& context_;
  mcp_bridge::ProviderTools offered_;
  GeminiRelayReply reply_;
};

}  // namespace

aio::Awaitable<ProviderReply> call_gemini_tools(const ModelCall& call, RequestContext& context) {
  GeminiOptions options = gemini_options(call.params);
  if (!options.tool_names) options.tool_names = std::vector<std::string>{};
  GeminiHistory history = prepare_gemini_history(options, call.prompt);
  TurnLoopOptions loop;
  // These fields are read before options is moved into GeminiTurns; a later read could find the
  // format pointer empty.
  loop.max_turns = options.max_tool_calls;
  loop.format_required = options.response_format != nullptr;
  // send_request hands the relay's usage on without checking it, unlike the generic provider,
  // which throws when the record is missing.
  loop.usage_record_optional = true;
  loop.turn_log_prefix = "Gemini tool call iteration: ";
  loop.limit_log_suffix = " for Gemini.";
  GeminiTurns turns(call, std::move(history), std::move(options), context);
  ProviderReply reply = co_await run_turn_loop(turns, std::move(loop));
  co_return reply;
}

}  // namespace vilmep::ai::gemini
