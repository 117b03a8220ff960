// The generic provider: request settings, reply readers and the turn loop of call_generic_llm.
#include "vilmep/ai/generic.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "base/log/logging.hpp"

#include "vilmep/ai/chat_log.hpp"
#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/providers.hpp"
#include "vilmep/ai/relays.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/session/utils.hpp"

namespace vilmep::ai {
namespace {

// Replies in a row without tool calls, while a response format is required, that end the call.
constexpr int kMaxInvalidResponses = 3;

// a + b, an integer when both are integers.
json::Json add_number(const json::Json& total, const json::Json& value, const char* key) {
  if (!value.is_number()) {
    throw std::runtime_error(std::string("the usage record's \"") + key + "\" is not a number");
  }
  if (total.is_number_integer() && value.is_number_integer()) {
    return total.get<std::int64_t>() + value.get<std::int64_t>();
  }
  return total.get<double>() + value.get<double>();
}

// The reply's usage record; throws when it has none.
const json::Json& billing_of(const json::Json& reply) {
  auto it = reply.find("vilmep_billing");
  if (it == reply.end() || !it->is_object()) {
    throw std::runtime_error("the relay reply has no usage record \"vilmep_billing\"");
  }
  return *it;
}

void add_usage(json::Json& totals, const json::Json& reply) {
  const json::Json& billing = billing_of(reply);
  for (const char* key : {"input_tokens", "output_tokens", "cost"}) {
    auto it = billing.find(key);
    if (it == billing.end()) {
      throw std::runtime_error(std::string("the usage record has no \"") + key + "\"");
    }
    totals[key] = add_number(totals[key], *it, key);
  }
}

json::Json user_message(std::string_view content) {
  json::Json message = json::Json::object();
  message["role"] = "user";
  message["content"] = content;
  return message;
}

bool has_tool_calls(const json::Json& message) {
  auto it = message.find("tool_calls");
  return it != message.end() && !it->is_null() && !(it->is_array() && it->empty());
}

}  // namespace

namespace generic {

json::Json set_model_params(const LlmModelRoutes& route) {
  json::Json params = json::Json::object();
  params["model"] = route.id;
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

LlmModel apply_thinking_boost(LlmModel model) {
  const bool boost = get_issue().thinking_boost.get().value_or(false);
  return boost ? get_boost_model(model) : model;
}

const json::Json& first_message(const json::Json& completion) {
  static const json::Json kEmpty = json::Json::object();
  if (!completion.is_object()) throw std::runtime_error("malformed reply: not an object");
  auto choices = completion.find("choices");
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
  return *message;
}

json::Json output_text(const json::Json& completion) {
  const json::Json& content = first_message(completion).value("content", json::Json(""));
  return content.is_null() ? json::Json("") : content;
}

json::Json clean_message(const json::Json& message) {
  if (!message.is_object()) throw std::invalid_argument("a reply message must be an object");
  json::Json cleaned = json::Json::object();
  for (auto it = message.begin(); it != message.end(); ++it) {
    if (!it.value().is_null()) cleaned[it.key()] = it.value();
  }
  return cleaned;
}

}  // namespace generic

aio::Awaitable<ProviderReply> call_generic_llm(LlmModel model, std::string prompt,
                                               ModelParams params,
                                               std::optional<double> proxy_timeout,
                                               MCPAccessPolicy mcp_access_policy,
                                               RequestContext& context) {
  logging::Logger& log = logging::get_logger();
  json::Json conversation =
      build_provider_history(params.messages.value_or(json::Json(nullptr)), prompt);

  ProviderReply out;
  if (!params.response_format && (!params.tools || params.tools->empty())) {
    json::Json request = generic::set_model_params(model);
    request["messages"] = std::move(conversation);
    json::Json reply = co_await generic_relay(model.family(), std::move(request), proxy_timeout,
                                              std::string(model.name()));
    out.results.push_back(generic::output_text(reply));
    out.usage = billing_of(reply);
    co_return out;
  }

  json::Json totals = {{"input_tokens", 0}, {"output_tokens", 0}, {"cost", 0}};
  LlmModel current = model;
  int invalid_replies = 0;
  for (int turn = 0; turn < params.max_tool_calls; ++turn) {
    mcp_bridge::ProviderTools offered =
        mcp_bridge::load_provider_mcp_bridge(params.tools, "generic", context.loaded_mcp_bridge);
    current = generic::apply_thinking_boost(current);
    json::Json request = generic::set_model_params(current);
    request["tools"] =
        generic::generic_tool_schemas(offered.names, offered.schemas, params.response_format.get());
    request["tool_choice"] = "auto";
    request["messages"] = conversation;

    json::Json reply = co_await generic_relay(current.family(), std::move(request), proxy_timeout,
                                              std::string(current.name()));
    add_usage(totals, reply);
    const json::Json& message = generic::first_message(reply);

    if (has_tool_calls(message)) {
      invalid_replies = 0;
      generic::ToolTurn tool_turn = co_await generic::invoke_tool_calls(
          reply, offered.names, params.response_format, mcp_access_policy, context);
      if (json::is_truthy(tool_turn.final_answer)) {
        out.results.push_back(std::move(tool_turn.final_answer));
        out.usage = std::move(totals);
        co_return out;
      }
      for (json::Json& m : tool_turn.messages)
        conversation.push_back(std::move(m));
      continue;
    }
    if (!params.response_format) {
      out.results.push_back(generic::output_text(reply));
      out.usage = std::move(totals);
      co_return out;
    }
    ++invalid_replies;
    if (invalid_replies >= kMaxInvalidResponses) {
      const std::string text =
          "LLM made " + std::to_string(kMaxInvalidResponses) + " consecutive invalid responses";
      log.warning("{}", text);
      throw VilmepInvalidResponseError(text);
    }
    json::Json cleaned = generic::clean_message(message);
    if (!cleaned.empty()) conversation.push_back(std::move(cleaned));
    conversation.push_back(user_message(generic::kSubmitResultReminder));
    log.info("LLM did not call any tool; prompting to call submit_result.");
  }

  log.warning("Reached maximum tool calls ({}) without final response.", params.max_tool_calls);
  cout("\nMaximum number of tool calls reached.", "yellow");
  throw NoAnswerError();
}

}  // namespace vilmep::ai
