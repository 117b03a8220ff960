// One call of one model, as it travels from the gateway's attempt to a provider and down its
// agent loop: the model, the prompt, the request options, and how the call reaches the backend
// and the MCP servers. The gateway fills one per attempt; every function on the way takes it by
// const reference, so an option added here reaches the providers without another parameter.
//
//   const ModelCall call{.model = LlmModel::CLAUDE_SONNET_5_5, .prompt = "Summarise the file.",
//                        .proxy_timeout = Seconds(120)};
//   ProviderReply reply = co_await call_generic_llm(call, context);
//
// The request's own state (RequestContext: the tool-repeat record, the invalid-answer counter,
// the loaded MCP tools) travels beside it, by reference. A coroutine that keeps the record past its
// first suspension must be awaited while the caller's record lives (name it; never a temporary
// inside `co_await`).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/aio/awaitable.hpp"

#include "vilmep/ai/model_params.hpp"
#include "vilmep/ai/request_context.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/models/model_catalog.hpp"
#include "vilmep/seconds.hpp"

namespace vilmep::ai {

struct ModelCall {
  LlmModel model;  // no default: every call names its model
  // The prompt as the provider sends it (the gateway has sanitised it for the model's family).
  std::string prompt;
  ModelParams params;
  // The time-out of each relayed call; absent: derived from the request's token count.
  std::optional<Seconds> proxy_timeout;
  // What the model may do through the MCP tools it loads.
  MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY;
  // Send the call through the generic provider, whatever the model's family.
  bool use_generic = false;
};

// A provider's agent loop for one call; `call` and `context` outlive the call.
using ProviderCall =
    std::function<aio::Awaitable<ProviderReply>(const ModelCall& call, RequestContext& context)>;

}  // namespace vilmep::ai
