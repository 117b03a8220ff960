/*
 * Serves a request by trying the given models in order until one answers acceptably. model_gateway
 * owns the RequestState and the MCP scope around walk_models, which checks the token, skips models
 * whose context is too small for the prompt, runs an attempt for each of the others and checks the
 * answer against the response format. A failed attempt moves on to the next model, while a
 * cancellation or VilmepAbortChat ends the walk. When no model is left, the caller gets an
 * AnswerFormError, the last failure or a general error.
 */
#include "vilmep/ai/model_gateway.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/aio/thread.hpp"
#include "base/log/logging.hpp"

#include "vilmep/account/firebase.hpp"
#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_attempt.hpp"
#include "vilmep/ai/result_checker.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/env.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::ai {
namespace {

logging::Logger& model_gateway_log() {
  return logging::get_logger();
}

std::optional<std::int64_t> ctx_from(LlmModel model) {
  // A listed size of 0 counts as unknown, the same as an absent one.
  const auto& size = model.value().context_size;
  if (size && *size != 0) return *size;
  return std::nullopt;
}

// The headroom decision for a prompt of `tokens` tokens, with its log line.
bool skip_for_headroom(std::int64_t tokens, LlmModel model) {
  std::optional<std::int64_t> ctx = get_effective_context_size(model);
  if (!ctx) return false;
  const int percent = static_cast<int>(HEADROOM_PERCENT * 100);
  if (tokens > *ctx) {
    model_gateway_log().info("Skipping model {}: prompt {} exceeds context {} (Headroom: {}%)",
                             model.name(), tokens, *ctx, percent);
    return true;
  }
  // Rounded down, and a prompt exactly at the threshold still passes: if HEADROOM_PERCENT were
  // 0.25, a context of 1000 would give 750, so 750 tokens go through and 751 are skipped.
  const auto threshold =
      static_cast<std::int64_t>(std::floor(static_cast<double>(*ctx) * (1 - HEADROOM_PERCENT)));
  if (tokens > threshold) {
    model_gateway_log().info(
        "Skipping model {}: prompt {} > threshold {} (context {}, Headroom: {}%)", model.name(),
        tokens, threshold, *ctx, percent);
    return true;
  }
  return false;
}

// Whether the model's context size is known, so that the prompt must be counted.
bool needs_count(LlmModel model) {
  return get_effective_context_size(model).has_value();
}

// Raised when a structured answer does not fit its response format; problem() says how, in the
// user's terms.
class ResponseFormatError : public std::invalid_argument {
 public:
  ResponseFormatError(const std::string& what, std::string problem)
      : std::invalid_argument(what), problem_(std::move(problem)) {}
  const std::string& problem() const noexcept { return problem_; }

 private:
  std::string problem_;
};

// How the answer of a failed attempt did not have its expected form, in the user's terms; none
// when the attempt failed for another reason.
std::optional<std::string> answer_form_problem(const std::exception_ptr& failure,
                                               const RequestContext& context) {
  try {
    // An exception made by std::throw_with_nested derives from the type it was given, so the
    // handlers also match the nested form thrown for undecodable JSON.
    std::rethrow_exception(failure);
  } catch (const ResponseFormatError& e) {
    return e.problem();
  } catch (const VilmepSubmitResultError&) {
    const auto& state = context.submit_result_state;
    if (state && !state->last_problem.empty()) return state->last_problem;
    return "its final answers did not fit";
  } catch (const VilmepInvalidResponseError&) {
    return "it answered in plain text";
  } catch (...) {
    return std::nullopt;
  }
}

// Checks the first answer against the request's response format; throws when it does not fit.
void validate_response_format_if_requested(const json::Json& response_array,
                                           const ModelParams& params) {
  // Just the first element is checked; a response that is not an array, or is empty, passes.
  if (!params.response_format || !response_array.is_array() || response_array.empty()) return;
  // A copy: decoding serves the check alone, so an answer that arrived as the string {"a":1} is
  // validated as an object but still returned as a string.
  json::Json answer = response_array[0];
  if (answer.is_string()) {
    try {
      answer = json::parse(answer.get_ref<const std::string&>());
    } catch (const std::exception& e) {
      model_gateway_log().error("Failed to decode JSON from LLM response: {}", e.what());
      std::throw_with_nested(
          ResponseFormatError("LLM response was not valid JSON.", "it was not valid JSON"));
    }
  }
  std::vector<schema::ValidationError> errors = schema::validate(*params.response_format, answer);
  if (errors.empty()) return;
  std::string text = std::to_string(errors.size()) + " validation error(s) for " +
                     params.response_format->name + ": " + schema::to_json(errors).dump();
  model_gateway_log().error("Record validation failed for LLM response: {}", text);
  throw ResponseFormatError(text, describe_answer_problem(errors));
}

// The walk over the models; `state` is the request's, owned by model_gateway's frame.
aio::Awaitable<json::Json> walk_models(std::vector<LlmModel> models, std::string prompt,
                                       ModelParams params, GatewayOptions options,
                                       detail::RequestState& state) {
  co_await ensure_valid_token();
  ModelParams model_params = std::move(params);
  // Done once on the walk's own copy, before the loop, so every attempt offers the same tools.
  if (options.enable_mcp_bridge) enable_mcp_tool_loader(model_params);
  std::exception_ptr last_exception;
  // The first attempt whose answer did not have the expected form: a later model that could not
  // be reached must not hide it from the user.
  std::optional<std::string> form_problem;
  int failover_count = 0;
  state.user_id = get_state().auth.user_id;

  // Every model counts with the same encoding: the prompt is counted once, off the loop.
  std::optional<std::int64_t> prompt_tokens;
  for (LlmModel model : models) {
    if (needs_count(model)) {
      if (!prompt_tokens) {
        auto count = [prompt] { return count_tokens(prompt); };
        prompt_tokens = co_await aio::to_thread(count);
      }
      // A skip is not a failure: it reverts nothing, adds no failover and leaves last_exception
      // alone, so if every model is skipped the final runtime_error is thrown.
      if (skip_for_headroom(*prompt_tokens, model)) continue;
    }

    std::exception_ptr failure;
    try {
      // Named rather than built inside the co_await, because the attempt uses it by reference
      // across its suspensions.
      const ModelCall call{.model = model,
                           .prompt = prompt,
                           .params = model_params,
                           .proxy_timeout = options.proxy_timeout,
                           .mcp_access_policy = options.mcp_access_policy,
                           .use_generic = options.use_generic};
      ProviderReply reply = co_await detail::invoke_with_retry(call, state);
      // Checked inside the try, so an answer that does not fit fails over like a provider error.
      validate_response_format_if_requested(reply.results, model_params);
      co_return std::move(reply.results);
    } catch (...) {
      aio::rethrow_if_cancelled();
      failure = std::current_exception();
    }
    if (aio::holds<VilmepAbortChat>(failure)) std::rethrow_exception(failure);

    last_exception = failure;
    // Read before the next attempt resets the submit-result state in the context.
    if (!form_problem) form_problem = answer_form_problem(failure, state.context);
    if (options.revert_checkpoint) co_await revert_to_checkpoint();
    model_gateway_log().warning("LLM call with {} failed: {}", model.name(),
                                aio::error_message(failure));
    ++failover_count;
    track_model_failover(state.user_id, std::string(model.name()),
                         std::string(enum_name(model.family())), failover_count);
  }

  model_gateway_log().error("All configured LLM models failed.");
  track_all_models_fail(state.user_id);
  // Also covers a walk in which every model was skipped, where the loop reverted nothing.
  if (options.revert_checkpoint) co_await revert_to_checkpoint();
  // If the first model answers in plain text and the second times out, last_exception is the
  // time-out but the user is told "it answered in plain text", with the time-out nested. Without a
  // response format the last failure goes out unchanged.
  if (last_exception && form_problem && model_params.response_format) {
    try {
      std::rethrow_exception(last_exception);
    } catch (...) {
      std::throw_with_nested(AnswerFormError(*form_problem, model_params.response_format->name));
    }
  }
  if (last_exception) std::rethrow_exception(last_exception);
  throw std::runtime_error(
      "No LLM models were provided or all models failed without an explicit exception.");
}

}  // namespace

aio::Awaitable<json::Json> model_gateway(std::vector<LlmModel> models, std::string prompt,
                                         ModelParams params, GatewayOptions options) {
  detail::RequestState state{RequestContext::for_request(options.goal_delete_authorization)};
  state.context.shell_runs_checks = options.shell_runs_checks;
  McpToolScope scope = state.context.begin_mcp_scope();
  std::exception_ptr failure;
  json::Json results;
  try {
    results = co_await walk_models(std::move(models), std::move(prompt), std::move(params),
                                   std::move(options), state);
  } catch (...) {
    failure = std::current_exception();
  }
  // The outcome is held back so that the scope is ended once on both paths, cancellation included,
  // before the error or the results leave.
  state.context.end_mcp_scope(std::move(scope));
  if (failure) std::rethrow_exception(failure);
  co_return results;
}

AnswerFormError::AnswerFormError(const std::string& problem, const std::string& format)
    : std::runtime_error("The model's answer did not have the expected form: " + problem + " (" +
                         format + "). Retrying may help.") {}

// The reference points into `results`, which must outlive it.
const json::Json& first_answer(const json::Json& results) {
  if (!results.is_array() || results.empty()) throw NoAnswerError();
  return results[0];
}

// An absent tool list stays absent. Otherwise first occurrences keep their order: {"a", "a",
// "bind_mcp_tool"} becomes a, bind_mcp_tool, mcp_tool_lookup, mcp_resource_lookup,
// open_mcp_resource.
void enable_mcp_tool_loader(ModelParams& params) {
  if (!params.tools) return;
  std::vector<std::string> tools;
  auto add = [&tools](const std::string& name) {
    if (std::find(tools.begin(), tools.end(), name) == tools.end()) tools.push_back(name);
  };
  for (const auto& name : *params.tools)
    add(name);
  for (const char* name :
       {"mcp_tool_lookup", "mcp_resource_lookup", "bind_mcp_tool", "open_mcp_resource"}) {
    add(name);
  }
  params.tools = std::move(tools);
}

// Unlike the walk, this counts on the calling thread and with the model's id; a model of unknown
// context size returns before any counting.
bool should_skip_for_headroom(std::string_view prompt, LlmModel model) {
  if (!needs_count(model)) return false;
  return skip_for_headroom(count_tokens(prompt, model.id()), model);
}

// A model's own size wins. A replica without one takes its original's listed size, one step only:
// the original's own replica_of is not followed, and an unknown name gives none.
std::optional<std::int64_t> get_effective_context_size(LlmModel model) {
  std::optional<std::int64_t> ctx = ctx_from(model);
  const auto& replica_of = model.replica_of();
  if (replica_of && !replica_of->empty() && !ctx) {
    std::optional<LlmModel> original = LlmModel::from_name(*replica_of);
    return original ? ctx_from(*original) : std::nullopt;
  }
  return ctx;
}

}  // namespace vilmep::ai
