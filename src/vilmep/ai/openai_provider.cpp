/*
 * Makes one attempt on the OpenAI relay: a single text request, or a tool loop when the call has
 * tools or a response format. In the loop, run_turn_loop drives an OpenAITurns object whose
 * members carry the state from turn to turn. send_request stores the reply; run_tool_calls reads
 * it and leaves either tool outputs for the next request or the reply's text for text_answer. So
 * send_request has to run before run_tool_calls.
 */
#include "vilmep/ai/openai_provider.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vilmep/ai/chat_log.hpp"
#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/openai_reply_error.hpp"
#include "vilmep/ai/openai_settings.hpp"
#include "vilmep/ai/openai_tool_calls.hpp"
#include "vilmep/ai/providers.hpp"
#include "vilmep/ai/relays.hpp"
#include "vilmep/ai/turn_loop.hpp"

namespace vilmep::ai {

namespace openai {

namespace {

// The reply's usage record.
const json::Json& billing_of(const json::Json& reply) {
  if (!reply.is_object()) throw OpenAIReplyError("the reply is not an object");
  const auto billing = reply.find("vilmep_billing");
  if (billing == reply.end() || !billing->is_object()) {
    throw OpenAIReplyError("the reply has no \"vilmep_billing\" record");
  }
  return *billing;
}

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
  // The type test comes before get_ref, which throws on a value that is not a string. An id of 7
  // or "" counts as no id, and send_request then resends the history instead of chaining.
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
  // With history [P], calls [A, B] and outputs [a, b] the input becomes [P, A, B, a, b].
  for (const json::Json& message : tool_msgs)
    input.push_back(message);
  return input;
}

// The wire shape of the turn loop: the first request carries the history; each later one only
// the turn's tool outputs, chained to the previous reply by its id.
class OpenAITurns final : public ProviderTurns {
 public:
  OpenAITurns(const ModelCall& call, json::Json initial_input, ToolCallOptions options,
              RequestContext& context)
      : call_(call),
        initial_input_(std::move(initial_input)),
        options_(std::move(options)),
        context_(context) {}

  aio::Awaitable<json::Json> send_request() override {
    // Loaded anew for each request, because a tool call of the turn before may have added MCP
    // tools to the context. run_tool_calls passes on the same names this request offered.
    offered_ = mcp_bridge::load_provider_mcp_bridge(call_.params.tools, "openai",
                                                    context_.loaded_mcp_bridge);
    // The first request of an attempt is never boosted.
    const LlmModel sent = first_request_ ? call_.model : request_model(call_.model);
    json::Json body = tool_request(sent, offered_, options_.response_format);
    if (first_request_) {
      // Copied, not moved: unchained_input needs the history again if a later reply has no id.
      body["input"] = initial_input_;
    } else if (const std::optional<std::string> id = response_id(reply_)) {
      // The move gives the list away; run_tool_calls or remind sets a new one before another
      // request reads it.
      body["input"] = std::move(tool_msgs_);
      body["previous_response_id"] = *id;
    } else {
      body["input"] = unchained_input(initial_input_, reply_, tool_msgs_);
    }
    first_request_ = false;
    const std::optional<std::string> sent_name = std::string(sent.name());
    reply_ = co_await openai_relay(std::move(body), call_.proxy_timeout, sent_name);
    // A reply without its usage record throws here, before its function calls run.
    co_return billing_of(reply_);
  }

  aio::Awaitable<TurnOutcome> run_tool_calls() override {
    ToolCallsResult calls = co_await invoke_tool_calls(reply_, offered_.names, options_, context_);
    TurnOutcome outcome;
    // A final answer ends the turn at once; the outputs of other calls in the same reply are not
    // kept.
    if (json::is_truthy(calls.final_answer)) {
      outcome.final_answer = std::move(calls.final_answer);
      co_return outcome;
    }
    tool_msgs_ = std::move(calls.outputs);
    outcome.tools_answered = !tool_msgs_.empty();
    // Text that comes alongside tool outputs is ignored. Such a turn leaves older text in place,
    // so text_answer applies only after a turn with tools_answered false.
    if (!outcome.tools_answered) response_text_ = collate_text(reply_);
    co_return outcome;
  }

  // Only a reply with text answers.
  std::optional<json::Json> text_answer() override {
    if (response_text_.empty()) return std::nullopt;
    return json::Json(response_text_);
  }

  void remind(std::string_view reminder) override {
    json::Json message = json::Json::object();
    message["role"] = "user";
    message["content"] = reminder;
    // The reminder takes the place of the tool outputs, so send_request carries it on either path:
    // alone with the previous id, or after the history.
    tool_msgs_ = json::Json::array({std::move(message)});
  }

 private:
  const ModelCall& call_;
  const json::Json initial_input_;
  const ToolCallOptions options_;
  RequestContext& context_;
  bool first_request_ = true;
  mcp_bridge::ProviderTools offered_;
  json::Json reply_;
  json::Json tool_msgs_ = json::Json::array();  // sent with the next request
  std::string response_text_;                   // of the latest reply without a tool call
};

}  // namespace

aio::Awaitable<ProviderReply> call_openai(const ModelCall& call, RequestContext& context,
                                          const tools::ToolMapping* tool_mapping) {
  const ModelParams& params = call.params;
  json::Json initial_input =
      build_provider_history(params.messages.value_or(json::Json()), call.prompt);

  // An empty tool list counts as none. A response format alone still needs the loop, since its
  // answer arrives as a submit_result call.
  if (!params.response_format && (!params.tools || params.tools->empty())) {
    json::Json body = set_model_params(call.model);
    body["input"] = std::move(initial_input);
    const std::optional<std::string> model_name = std::string(call.model.name());
    const json::Json reply = co_await openai_relay(std::move(body), call.proxy_timeout, model_name);
    ProviderReply answer;
    answer.results.push_back(collate_text(reply));
    answer.usage = billing_of(reply);
    co_return answer;
  }

  ToolCallOptions options;
  options.response_format = params.response_format;
  options.mcp_access_policy = call.mcp_access_policy;
  options.tool_mapping = tool_mapping;
  OpenAITurns turns(call, std::move(initial_input), std::move(options), context);
  TurnLoopOptions loop;
  loop.max_turns = params.max_tool_calls;
  loop.format_required = params.response_format != nullptr;
  loop.request_after_last_turn = true;
  ProviderReply reply = co_await run_turn_loop(turns, std::move(loop));
  co_return reply;
}

}  // namespace openai

// Not a coroutine itself: it hands on the inner awaitable, so both arguments must live until that
// has finished.
aio::Awaitable<ProviderReply> call_openai_llm(const ModelCall& call, RequestContext& context) {
  return openai::call_openai(call, context, nullptr);
}

}  // namespace vilmep::ai
