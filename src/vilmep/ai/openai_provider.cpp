#include "vilmep/ai/openai_provider.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/log/logging.hpp"

#include "vilmep/ai/chat_log.hpp"
#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/openai_reply_error.hpp"
#include "vilmep/ai/openai_settings.hpp"
#include "vilmep/ai/openai_tool_calls.hpp"
#include "vilmep/ai/providers.hpp"
#include "vilmep/ai/relays.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/session/utils.hpp"

namespace vilmep::ai {

namespace openai {

namespace {

// Replies in a row without a tool call that end the attempt.
constexpr int kMaxInvalidResponses = 3;

constexpr std::string_view kReminder =
    "You **must** call the `submit_result` tool and return its output to complete your task.";

// The reply's usage record.
const json::Json& billing_of(const json::Json& reply) {
  if (!reply.is_object()) throw OpenAIReplyError("the reply is not an object");
  const auto billing = reply.find("vilmep_billing");
  if (billing == reply.end() || !billing->is_object()) {
    throw OpenAIReplyError("the reply has no \"vilmep_billing\" record");
  }
  return *billing;
}

// The usage of every request of one attempt.
class UsageTotals {
 public:
  void add(const json::Json& billing) {
    input_tokens_ = sum(input_tokens_, billing, "input_tokens");
    output_tokens_ = sum(output_tokens_, billing, "output_tokens");
    cost_ = sum(cost_, billing, "cost");
  }

  json::Json to_json() const {
    json::Json usage = json::Json::object();
    usage["input_tokens"] = input_tokens_;
    usage["output_tokens"] = output_tokens_;
    usage["cost"] = cost_;
    return usage;
  }

 private:
  // total + billing[key]; whole numbers stay whole.
  static json::Json sum(const json::Json& total, const json::Json& billing, const char* key) {
    const auto value = billing.find(key);
    if (value == billing.end() || !value->is_number()) {
      throw OpenAIReplyError(std::string("the usage record has no number \"") + key + "\"");
    }
    if (total.is_number_integer() && value->is_number_integer()) {
      return total.get<std::int64_t>() + value->get<std::int64_t>();
    }
    return total.get<double>() + value->get<double>();
  }

  json::Json input_tokens_ = 0;
  json::Json output_tokens_ = 0;
  json::Json cost_ = 0;
};

// The settings of `sent` with the offered tools.
json::Json tool_request(LlmModel sent, const mcp_bridge::ProviderTools& offered,
                        const schema::RecordPtr& response_format) {
  json::Json body = set_model_params(sent);
  body["tools"] = openai_tool_schemas(offered.names, offered.schemas, response_format);
  body["tool_choice"] = "auto";
  return body;
}

// The reply's id when it has a non-empty one.
std::optional<std::string> response_id(const json::Json& reply) {
  const auto id = reply.find("id");
  if (id == reply.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return id->get<std::string>();
}

// The input of a request that cannot be chained to `reply`: the history, the reply's function
// calls and their outputs, so that every output follows its call.
json::Json unchained_input(const json::Json& initial_input, const json::Json& reply,
                           const json::Json& tool_msgs) {
  json::Json input = initial_input;
  for (const json::Json& call : function_calls(reply))
    input.push_back(call);
  for (const json::Json& message : tool_msgs)
    input.push_back(message);
  return input;
}

ProviderReply answer(json::Json result, json::Json usage) {
  ProviderReply reply;
  reply.results.push_back(std::move(result));
  reply.usage = std::move(usage);
  return reply;
}

}  // namespace

aio::Awaitable<ProviderReply> call_openai(LlmModel model, std::string prompt, ModelParams params,
                                          std::optional<double> proxy_timeout,
                                          MCPAccessPolicy mcp_access_policy,
                                          RequestContext& context,
                                          const tools::ToolMapping* tool_mapping) {
  auto& log = logging::get_logger();
  const json::Json initial_input =
      build_provider_history(params.messages.value_or(json::Json()), prompt);
  const schema::RecordPtr response_format = params.response_format;
  const std::optional<std::string> model_name = std::string(model.name());

  if (!response_format && (!params.tools || params.tools->empty())) {
    json::Json body = set_model_params(model);
    body["input"] = initial_input;
    const json::Json reply = co_await openai_relay(std::move(body), proxy_timeout, model_name);
    co_return answer(collate_text(reply), billing_of(reply));
  }

  ToolCallOptions options;
  options.response_format = response_format;
  options.mcp_access_policy = mcp_access_policy;
  options.tool_mapping = tool_mapping;

  mcp_bridge::ProviderTools offered =
      mcp_bridge::load_provider_mcp_bridge(params.tools, "openai", context.loaded_mcp_bridge);
  json::Json body = tool_request(model, offered, response_format);
  body["input"] = initial_input;
  json::Json reply = co_await openai_relay(std::move(body), proxy_timeout, model_name);
  UsageTotals totals;
  totals.add(billing_of(reply));

  int bad_response_count = 0;
  for (int turn = 0; turn < params.max_tool_calls; ++turn) {
    ToolCallsResult calls = co_await invoke_tool_calls(reply, offered.names, options, context);
    if (json::is_truthy(calls.final_answer)) {
      co_return answer(std::move(calls.final_answer), totals.to_json());
    }
    json::Json tool_msgs = std::move(calls.outputs);
    if (tool_msgs.empty()) {
      std::string response_text = collate_text(reply);
      if (!response_text.empty() && !response_format) {
        co_return answer(std::move(response_text), totals.to_json());
      }
      if (++bad_response_count >= kMaxInvalidResponses) {
        const std::string message =
            "LLM made " + std::to_string(kMaxInvalidResponses) + " consecutive invalid responses";
        log.warning("{}", message);
        throw VilmepInvalidResponseError(message);
      }
      json::Json reminder = json::Json::object();
      reminder["role"] = "user";
      reminder["content"] = kReminder;
      tool_msgs.push_back(std::move(reminder));
      log.info("LLM did not call any tool; prompting to call submit_result.");
    } else {
      bad_response_count = 0;
    }

    offered =
        mcp_bridge::load_provider_mcp_bridge(params.tools, "openai", context.loaded_mcp_bridge);
    const LlmModel sent = request_model(model);
    json::Json next = tool_request(sent, offered, response_format);
    if (const std::optional<std::string> id = response_id(reply)) {
      next["input"] = std::move(tool_msgs);
      next["previous_response_id"] = *id;
    } else {
      next["input"] = unchained_input(initial_input, reply, tool_msgs);
    }
    const std::optional<std::string> sent_name = std::string(sent.name());
    reply = co_await openai_relay(std::move(next), proxy_timeout, sent_name);
    totals.add(billing_of(reply));
  }

  log.warning("Reached maximum tool calls ({}) without final response.", params.max_tool_calls);
  cout("\nMaximum number of tool calls reached.", "yellow");
  throw NoAnswerError();
}

}  // namespace openai

aio::Awaitable<ProviderReply> call_openai_llm(LlmModel model, std::string prompt,
                                              ModelParams params,
                                              std::optional<double> proxy_timeout,
                                              MCPAccessPolicy mcp_access_policy,
                                              RequestContext& context) {
  return openai::call_openai(std::move(model), std::move(prompt), std::move(params), proxy_timeout,
                             mcp_access_policy, context, nullptr);
}

}  // namespace vilmep::ai
