// Scripted model providers for tests of code that makes model requests: while an instance
// lives, every attempt of model_gateway reaches it instead of the session record's providers
// (the session must be registered before and outlive the instance).
//
//   ScriptedProviders providers([](const ProviderCallRecord& call) {
//     return answer(json::Json{{"files", json::Json::array()}});   // the submit_result map
//   });
//   json::Json results = aio::run(model_gateway(models, prompt, params));
//   providers.calls()[0].provider == "openai";
//
// The responder runs on the loop for each attempt, in order; what it throws is the provider's
// failure. Calls whose index is in `hang` never answer (until cancelled). Only one instance may
// exist at a time; the destructor puts back the session's providers of before.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::testing {

struct ProviderCallRecord {
  int index = 0;         // 0 for the first call
  std::string provider;  // "openai", "generic" or "gemini"
  LlmModel model;
  std::string prompt;
  ai::ModelParams params;
  // The request's loaded MCP tools as the provider saw them (null: no scope open).
  json::Json loaded_mcp_bridge;
  // The relay time-out and the MCP access policy the gateway passed on.
  std::optional<Seconds> proxy_timeout;
  MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY;
  // What the attempt's scripted tool calls answered, in order (see set_tool_script).
  std::vector<std::string> tool_outputs;
};

using Responder = std::function<ai::ProviderReply(const ProviderCallRecord& call)>;

// One tool call of a scripted agent: a registry tool name and its argument object.
struct ScriptedToolCall {
  std::string name;
  json::Json arguments;
};
using ToolScript = std::function<std::vector<ScriptedToolCall>(const ProviderCallRecord& call)>;

// A reply holding one result (an answer text or an answer map) and no usage.
ai::ProviderReply answer(json::Json result);

class ScriptedProviders {
 public:
  explicit ScriptedProviders(Responder respond, std::set<int> hang = {});
  ~ScriptedProviders();
  ScriptedProviders(const ScriptedProviders&) = delete;
  ScriptedProviders& operator=(const ScriptedProviders&) = delete;

  const std::vector<ProviderCallRecord>& calls() const { return calls_; }

  // Makes every later attempt an agent: before the responder answers, the calls `script` names
  // run in order through the real tool dispatcher with the request's own context (a tool the
  // request does not offer fails the attempt), and their outputs reach the responder.
  void set_tool_script(ToolScript script) { tool_script_ = std::move(script); }

 private:
  aio::Awaitable<ai::ProviderReply> attempt(std::string provider, ai::ModelCall call,
                                            ai::RequestContext* context);
  aio::Awaitable<void> run_scripted_tool(ScriptedToolCall call, ProviderCallRecord& record,
                                         ai::RequestContext& context);

  Responder respond_;
  ToolScript tool_script_;
  std::set<int> hang_;
  std::vector<ProviderCallRecord> calls_;
  SessionStore* session_;
  std::shared_ptr<const ai::Providers> previous_;
};

}  // namespace vilmep::testing
