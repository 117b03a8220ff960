/*
 * Swaps the session's provider table for three callables that all lead into one coroutine. An
 * attempt is recorded first, then may sleep, run its scripted tool calls through the real
 * dispatcher, and at last ask the responder. The callables hold a raw pointer to the instance, so
 * attempts must end before it is destroyed.
 */
#include "tests/support/scripted_providers.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/aio/time.hpp"

#include "vilmep/ai/tool_dispatcher.hpp"
#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::testing {

ai::ProviderReply answer(json::Json result) {
  ai::ProviderReply reply;
  reply.results.push_back(std::move(result));
  return reply;
}

ScriptedProviders::ScriptedProviders(Responder respond, std::set<int> hang)
    : respond_(std::move(respond)), hang_(std::move(hang)), session_(&get_state()) {
  auto make = [this](std::string name) -> ai::ProviderCall {
    return [this, name](const ai::ModelCall& call, ai::RequestContext& context) {
      return attempt(name, call, &context);
    };
  };
  previous_ =
      std::exchange(session_->providers, std::make_shared<const ai::Providers>(ai::Providers{
                                             make("openai"), make("generic"), make("gemini")}));
}

ScriptedProviders::~ScriptedProviders() {
  session_->providers = std::move(previous_);
}

// The provider and call are taken by value so that they live in the coroutine frame across its
// waits; the context is only pointed to and must outlive the attempt.
aio::Awaitable<ai::ProviderReply> ScriptedProviders::attempt(std::string provider,
                                                             ai::ModelCall call,
                                                             ai::RequestContext* context) {
  ProviderCallRecord record{static_cast<int>(calls_.size()),
                            std::move(provider),
                            call.model,
                            std::move(call.prompt),
                            std::move(call.params),
                            context->loaded_mcp_bridge.value_or(json::Json()),
                            call.proxy_timeout,
                            call.mcp_access_policy};
  // Stored before any wait, so a hung or failed attempt still shows in calls().
  calls_.push_back(record);
  if (hang_.count(record.index)) {
    co_await aio::sleep(std::chrono::hours(24));
  }
  if (tool_script_) {
    const std::vector<ScriptedToolCall> tool_calls = tool_script_(record);
    for (const ScriptedToolCall& call : tool_calls) {
      co_await run_scripted_tool(call, record, *context);
    }
    // The stored copy is looked up again by index, since attempts begun during the waits may have
    // grown the vector and moved its elements. When a tool throws, its stored outputs stay empty.
    calls_[record.index].tool_outputs = record.tool_outputs;
  }
  co_return respond_(record);
}

aio::Awaitable<void> ScriptedProviders::run_scripted_tool(ScriptedToolCall call,
                                                          ProviderCallRecord& record,
                                                          ai::RequestContext& context) {
  // A request without a tool list counts as offering nothing, so any scripted call then throws.
  const std::vector<std::string> offered = record.params.tools.value_or(std::vector<std::string>{});
  const ai::Tool* tool = ai::tools::TOOL_MAPPING().find(call.name);
  if (std::find(offered.begin(), offered.end(), call.name) == offered.end() || tool == nullptr) {
    throw std::logic_error("scripted agent: tool not offered: " + call.name);
  }
  std::string output = co_await ai::tool_dispatcher(*tool, std::move(call.arguments), context);
  record.tool_outputs.push_back(std::move(output));
}

}  // namespace vilmep::testing
