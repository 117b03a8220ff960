// The one entry of every model request: walks the step's models in fail-over order until one
// answers.
//
//   std::vector<LlmModel> models = get_model_catalog(LlmPurpose::CODE_WRITER, thinking);
//   ModelParams params;
//   params.tools = tools;
//   params.response_format = reply_schemas::GoalDeltas();
//   json::Json results = co_await model_gateway(models, prompt, params, {.revert_checkpoint =
//   true}); json::Json deltas = results.at(0).at("deltas");
//
// One call is one request with its own RequestContext and its own, initially empty, scope of
// loaded MCP tools. It refreshes the ID token, skips every model whose context window cannot
// hold the prompt with HEADROOM_PERCENT to spare, and runs one attempt with each other model:
// the provider of the model's family (or the generic one), with one automatic top-up and one
// retry when the backend refuses payment. A structured answer is checked against the response
// format. A failed attempt (any error but cancellation and VilmepAbortChat, which pass through
// at once) reverts the running goal step's checkpoint when the request asked for that, logs,
// records a fail-over event and tries the next model; when every model failed the last error is
// rethrown, unless an attempt's answer did not have the expected form (it did not fit the response
// format, its final answers kept failing their check, or it answered in plain text): that is the
// cause the user is given, as AnswerFormError with the last error nested (the technical detail is
// in the log), whatever the models tried after it failed with.
//
// Results: the first successful attempt's result list, as its provider gave it (one answer text
// or one answer map). A provider whose tool loop ran out of turns fails its attempt with
// NoAnswerError, like any other failure (reverted, next model). Loop thread only.
#pragma once

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/model_call.hpp"
#include "vilmep/ai/model_params.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/models/model_catalog.hpp"
#include "vilmep/seconds.hpp"

namespace vilmep::ai {

// Every model failed and one answered in a form that did not fit the request's response format:
// "The model's answer did not have the expected form: <problem> (<format>). Retrying may help."
class AnswerFormError : public std::runtime_error {
 public:
  AnswerFormError(const std::string& problem, const std::string& format);
};

struct GatewayOptions {
  // Time-out in seconds of each relayed call; absent: derived from the request's size.
  std::optional<Seconds> proxy_timeout;
  // Send every model through the generic provider, whatever its family.
  bool use_generic = false;
  // Add the MCP search, load and read tools to the request's tool list (when it has one).
  bool enable_mcp_bridge = false;
  MCPAccessPolicy mcp_access_policy = MCPAccessPolicy::READ_ONLY;
  // The request is the running goal step's own: a failed attempt reverts the step's checkpoint.
  // Requests outside a goal and requests made by a tool inside another request leave it false.
  bool revert_checkpoint = false;
  // The project paths the running goal step may delete (absent: no limit).
  std::optional<std::set<std::string>> goal_delete_authorization;
  // The step runs the project's checks: restricted_shell may start the runners on its list.
  // Steps that only read leave it false and get inspection programs only.
  bool shell_runs_checks = false;
};

aio::Awaitable<json::Json> model_gateway(std::vector<LlmModel> models, std::string prompt,
                                         ModelParams params = {}, GatewayOptions options = {});

// The request ended without an answer: a provider's tool loop ran out of turns, or a result
// list was empty.
class NoAnswerError : public VilmepError {
 public:
  NoAnswerError() : VilmepError("The model gave no answer (tool-call limit reached).") {}
};

// The first element of a result list; throws NoAnswerError for an empty one.
const json::Json& first_answer(const json::Json& results);

// The provider entry points the attempts dispatch to: the session record's `providers`, by
// default those of providers.hpp.
struct Providers {
  ProviderCall openai;
  ProviderCall generic;
  ProviderCall gemini;
};

// The parts of the walk, offered for their own tests.

// The request's tool list with "mcp_tool_lookup", "mcp_resource_lookup", "bind_mcp_tool" and
// "open_mcp_resource" appended, each name kept once at its first position; no list stays none.
void enable_mcp_tool_loader(ModelParams& params);

// True when the prompt's token count exceeds 70 % of the model's known context window.
bool should_skip_for_headroom(std::string_view prompt, LlmModel model);

// The model's context size, for a replica without its own size that of the model it copies;
// absent when unknown (zero counts as unknown).
std::optional<std::int64_t> get_effective_context_size(LlmModel model);

// True when `error`, or an error nested in it at any depth, is an HTTP status 402.
bool exception_is_402(const std::exception_ptr& error);

// The prompt when the history's last message is the user's and holds exactly the prompt.
std::optional<std::string> history_current_prompt(const ModelParams& params,
                                                  std::string_view prompt);

}  // namespace vilmep::ai
