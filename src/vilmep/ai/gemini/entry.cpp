/*
 * Turns one model call into a Gemini request and the relay's answer into a ProviderReply.
 * call_gemini_llm chooses between a single plain request and the tool loop, and its handlers cover
 * both. The plain path creates the configuration first, then the history, whose system instruction
 * goes into that configuration before the request is assembled.
 */
#include "vilmep/ai/gemini/entry.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include "base/log/logging.hpp"

#include "vilmep/ai/gemini/content.hpp"
#include "vilmep/ai/gemini/history.hpp"
#include "vilmep/ai/gemini/settings.hpp"
#include "vilmep/ai/gemini/tool_loop.hpp"
#include "vilmep/ai/providers.hpp"
#include "vilmep/ai/relays.hpp"
#include "vilmep/exceptions.hpp"

namespace vilmep::ai {

namespace gemini {

aio::Awaitable<ProviderReply> call_gemini_text_out(const ModelCall& call) {
  const LlmModel model = call.model;
  const GeminiOptions options = gemini_options(call.params);
  json::Json config = gen_model_config(model);
  json::Json tools = json::Json::array();
  if (options.google_search) tools.push_back(json::Json{{"google_search", json::Json::object()}});
  if (options.google_url_context) {
    tools.push_back(json::Json{{"url_context", json::Json::object()}});
  }
  if (!tools.empty()) config["tools"] = std::move(tools);
  GeminiHistory history = prepare_gemini_history(options, call.prompt);
  if (history.system_instruction) config["system_instruction"] = *history.system_instruction;

  json::Json request = gemini_request(model, std::move(history.contents), std::move(config));
  std::string name(model.name());
  GeminiRelayReply reply = co_await gemini_relay(std::move(request), call.proxy_timeout, name);
  // This error passes through the general handler of call_gemini_llm, so the outer caller sees
  // "Problem using Gemini: Problem with the response from Gemini." with this one nested.
  if (!reply.response.is_object()) {
    const std::string message = "Problem with the response from Gemini.";
    logging::get_logger().error("{}", message);
    throw std::runtime_error(message);
  }
  ProviderReply result;
  result.results.push_back(response_text(reply.response));
  result.usage = std::move(reply.usage);
  co_return result;
}

}  // namespace gemini

aio::Awaitable<ProviderReply> call_gemini_llm(const ModelCall& call, RequestContext& context) {
  try {
    // An empty tool list counts as no list, so a call with [] and no answer format still takes the
    // plain path.
    const bool has_tools = call.params.tools && !call.params.tools->empty();
    if (!has_tools && !call.params.response_format) {
      // Awaited inside the try block, so a failure raised while the coroutine runs reaches the
      // handlers below; handing back the awaitable would bypass them.
      ProviderReply reply = co_await gemini::call_gemini_text_out(call);
      co_return reply;
    }
    ProviderReply reply = co_await gemini::call_gemini_tools(call, context);
    co_return reply;
  } catch (const VilmepError&) {
    throw;
  } catch (const std::exception& e) {
    const std::string message = std::string("Problem using Gemini: ") + e.what();
    logging::get_logger().exception("{}", message);
    std::throw_with_nested(std::runtime_error(message));
  }
}

}  // namespace vilmep::ai
