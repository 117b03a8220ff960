// The generic provider: request settings, reply readers, and call_generic_llm with the wire shape
// it gives the shared turn loop (turn_loop.hpp).
#include "vilmep/ai/generic.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vilmep/ai/chat_log.hpp"
#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/providers.hpp"
#include "vilmep/ai/relays.hpp"
#include "vilmep/ai/turn_loop.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::ai {
namespace {

// The reply's usage record; throws when it has none.
const json::Json& billing_of(const json::Json& reply) {
  // A member that is present but not an object counts as missing. The result points into the
  // reply, so the reply must outlive it.
  auto it = reply.find("vilmep_billing");
  if (it == reply.end() || !it->is_object()) {
    throw std::runtime_error("the relay reply has no usage record \"vilmep_billing\"");
  }
  return *it;
}

// Absent, null and [] all mean no calls. A value of another type counts as calls and is left for
// the dispatch to judge.
bool has_tool_calls(const json::Json& message) {
  auto it = message.find("tool_calls");
  return it != message.end() && !it->is_null() && !(it->is_array() && it->empty());
}

}  // namespace

namespace generic {

json::Json set_model_params(const LlmModelRoutes& route) {
  json::Json params = json::Json::object();
  params["model"] = route.id;
  // Tested for presence only, so 0 is sent here, where the Gemini configuration drops it.
  if (route.temperature) params["temperature"] = *route.temperature;
  if (route.openai_reasoning_effort) {
    params["reasoning_effort"] = enum_value(*route.openai_reasoning_effort);
  } else if (route.gemini_thinking_level) {
    params["reasoning_effort"] = enum_value(*route.gemini_thinking_level);
  }
  if (route.openai_service_tier) {
    params["service_tier"] = enum_value(*route.openai_service_tier);
  } else if (route.gemini_service_tier) {
    params["service_tier"] = enum_value(*route.gemini_service_tier);
  }
  // Both conditions are needed: a provider set on a route of another family is ignored. One name
  // in the order with fallbacks off keeps OpenRouter to that provider.
  if (route.family == LlmFamily::OPENROUTER && route.openrouter_provider) {
    json::Json provider = json::Json::object();
    provider["order"] = json::Json::array({*route.openrouter_provider});
    provider["allow_fallbacks"] = false;
    params["extra_body"] = json::Json::object();
    params["extra_body"]["provider"] = std::move(provider);
  }
  return params;
}

json::Json set_model_params(LlmModel model) {
  return set_model_params(model.value());
}

// GenericTurns passes in the model of its previous turn, so once the flag is cleared the model
// returned is that one, not the one the call began with.
LlmModel apply_thinking_boost(LlmModel model) {
  const bool boost = get_issue().thinking_boost.get().value_or(false);
  return boost ? get_boost_model(model) : model;
}

const json::Json& first_message(const json::Json& completion) {
  // Static because callers receive a reference; a local object would be gone by the time they read
  // it.
  static const json::Json kEmpty = json::Json::object();
  if (!completion.is_object()) throw std::runtime_error("malformed reply: not an object");
  auto choices = completion.find("choices");
  // A missing key gives the empty message, but an empty list throws: {} reads as a reply without
  // text, {"choices": []} as a malformed one.
  if (choices == completion.end()) return kEmpty;
  if (!choices->is_array() || choices->empty()) {
    throw std::runtime_error("malformed reply: \"choices\" is not a non-empty list");
  }
  const json::Json& choice = choices->front();
  if (!choice.is_object())
    throw std::runtime_error("malformed reply: the first choice is not an object");
  auto message = choice.find("message");
  if (message == choice.end()) return kEmpty;
  if (!message->is_object())
    throw std::runtime_error("malformed reply: the message is not an object");
  // Points into the completion, so it is valid only while that value lives unchanged.
  return *message;
}

json::Json output_text(const json::Json& completion) {
  // The default covers only an absent key; an explicit null gets past it and is replaced in the
  // return below. Other content, such as a list of parts, is returned as JSON without conversion.
  const json::Json& content = first_message(completion).value("content", json::Json(""));
  return content.is_null() ? json::Json("") : content;
}

json::Json clean_message(const json::Json& message) {
  if (!message.is_object()) throw std::invalid_argument("a reply message must be an object");
  json::Json cleaned = json::Json::object();
  // Only top-level members are checked: {"role": "assistant", "content": null} becomes {"role":
  // "assistant"}, while a null nested inside "tool_calls" stays.
  for (auto it = message.begin(); it != message.end(); ++it) {
    if (!it.value().is_null()) cleaned[it.key()] = it.value();
  }
  return cleaned;
}

}  // namespace generic

namespace {

// The wire shape of the turn loop: every request carries the whole conversation; a reply's
// assistant message and tool results are appended to it.
class GenericTurns final : public ProviderTurns {
 public:
  GenericTurns(const ModelCall& call, json::Json conversation, RequestContext& context)
      : call_(call),
        current_(call.model),
        conversation_(std::move(conversation)),
        context_(context) {}

  aio::Awaitable<json::Json> send_request() override {
    offered_ = mcp_bridge::load_provider_mcp_bridge(call_.params.tools, "generic",
                                                    context_.loaded_mcp_bridge);
    // Once the boost has switched the model, the boost model stays for the rest of the call.
    current_ = generic::apply_thinking_boost(current_);
    json::Json request = generic::set_model_params(current_);
    request["tools"] = generic::generic_tool_schemas(offered_.names, offered_.schemas,
                                                     call_.params.response_format.get());
    request["tool_choice"] = "auto";
    // Copied, because later turns extend and resend the same list.
    request["messages"] = conversation_;
    reply_ = co_await generic_relay(current_.family(), std::move(request), call_.proxy_timeout,
                                    std::string(current_.name()));
    // A reply without a usage record throws here, before its tools can run.
    co_return billing_of(reply_);
  }

  aio::Awaitable<TurnOutcome> run_tool_calls() override {
    TurnOutcome outcome;
    // Leaves the conversation untouched; the reply's message joins it in remind if the model is
    // asked again.
    if (!has_tool_calls(generic::first_message(reply_))) co_return outcome;
    outcome.tools_answered = true;
    generic::ToolTurn tool_turn = co_await generic::invoke_tool_calls(
        reply_, offered_.names, call_.params.response_format, call_.mcp_access_policy, context_);
    // Without an accepted answer the value is null, which is falsy, so the messages below are kept
    // for the next request.
    if (json::is_truthy(tool_turn.final_answer)) {
      outcome.final_answer = std::move(tool_turn.final_answer);
      co_return outcome;
    }
    // The assistant message comes first and the tool messages after it, the order the
    // chat-completions format needs to match each result to its call.
    for (json::Json& m : tool_turn.messages)
      conversation_.push_back(std::move(m));
    co_return outcome;
  }

  std::optional<json::Json> text_answer() override { return generic::output_text(reply_); }

  // The reply's cleaned message goes back before the reminder.
  void remind(std::string_view reminder) override {
    // run_tool_calls returns early for a reply without calls, so its message is not in the
    // conversation yet; without this step the model would get a reminder about an answer it cannot
    // see. A reply without a message cleans to {} and adds no turn.
    json::Json cleaned = generic::clean_message(generic::first_message(reply_));
    if (!cleaned.empty()) conversation_.push_back(std::move(cleaned));
    json::Json message = json::Json::object();
    message["role"] = "user";
    message["content"] = reminder;
    conversation_.push_back(std::move(message));
  }

 private:
  // The call and the context are borrowed and must outlive this object; current_ is a separate
  // copy because the boost may replace it between turns.
  const ModelCall& call_;
  LlmModel current_;
  json::Json conversation_;
  RequestContext& context_;
  mcp_bridge::ProviderTools offered_;
  json::Json reply_;
};

}  // namespace

aio::Awaitable<ProviderReply> call_generic_llm(const ModelCall& call, RequestContext& context) {
  const ModelParams& params = call.params;
  json::Json conversation =
      build_provider_history(params.messages.value_or(json::Json(nullptr)), call.prompt);

  ProviderReply out;
  // An empty tool list counts as none. This path sends the call's model as it is, without the
  // thinking boost, and puts no tool fields in the request.
  if (!params.response_format && (!params.tools || params.tools->empty())) {
    json::Json request = generic::set_model_params(call.model);
    request["messages"] = std::move(conversation);
    json::Json reply = co_await generic_relay(call.model.family(), std::move(request),
                                              call.proxy_timeout, std::string(call.model.name()));
    out.results.push_back(generic::output_text(reply));
    out.usage = billing_of(reply);
    co_return out;
  }

  // The turns object lives in this coroutine's frame, so the reference given to the loop stays
  // valid until the loop has finished.
  GenericTurns turns(call, std::move(conversation), context);
  TurnLoopOptions loop;
  loop.max_turns = params.max_tool_calls;
  loop.format_required = params.response_format != nullptr;
  ProviderReply reply = co_await run_turn_loop(turns, std::move(loop));
  co_return reply;
}

}  // namespace vilmep::ai
