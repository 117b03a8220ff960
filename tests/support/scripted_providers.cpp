#include "tests/support/scripted_providers.hpp"

#include <chrono>
#include <utility>

#include "base/aio/time.hpp"

namespace vilmep::testing {

ai::ProviderReply answer(json::Json result) {
  ai::ProviderReply reply;
  reply.results.push_back(std::move(result));
  return reply;
}

ScriptedProviders::ScriptedProviders(Responder respond, std::set<int> hang)
    : respond_(std::move(respond)), hang_(std::move(hang)) {
  auto make = [this](std::string name) -> ai::ProviderCall {
    return [this, name](LlmModel model, std::string prompt, ai::ModelParams params,
                        std::optional<double> proxy_timeout, MCPAccessPolicy policy,
                        ai::RequestContext& context) {
      return attempt(name, model, std::move(prompt), std::move(params), proxy_timeout, policy,
                     &context);
    };
  };
  previous_ = ai::install_providers({make("openai"), make("generic"), make("gemini")});
}

ScriptedProviders::~ScriptedProviders() {
  ai::install_providers(std::move(previous_));
}

aio::Awaitable<ai::ProviderReply> ScriptedProviders::attempt(
    std::string provider, LlmModel model, std::string prompt, ai::ModelParams params,
    std::optional<double> proxy_timeout, MCPAccessPolicy policy, ai::RequestContext* context) {
  ProviderCallRecord record{static_cast<int>(calls_.size()),
                            std::move(provider),
                            model,
                            std::move(prompt),
                            std::move(params),
                            context->loaded_mcp_bridge.value_or(json::Json()),
                            proxy_timeout,
                            policy};
  calls_.push_back(record);
  if (hang_.count(record.index)) {
    co_await aio::sleep(std::chrono::hours(24));
  }
  co_return respond_(record);
}

}  // namespace vilmep::testing
