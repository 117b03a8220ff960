/*
 * Runs one model's attempt: invoke_with_retry resets the per-attempt sessions and calls
 * invoke_llm, which picks a provider and hands it a prepared copy of the call. An HTTP 402 found
 * in the error's nested chain leads to the balance gate and, if that passes, to one more call. The
 * top_up_failed flag in the shared RequestState carries a failed top-up over to later attempts,
 * which then stop at their first 402.
 */
#include "vilmep/ai/model_attempt.hpp"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/http/error.hpp"
#include "base/log/logging.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/providers.hpp"
#include "vilmep/ai/result_checker.hpp"
#include "vilmep/ai/tool_dispatcher.hpp"
#include "vilmep/billing/balance.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::ai {
namespace {

constexpr const char* kInsufficientBalance = "Insufficient balance, unable to continue.";

logging::Logger& model_attempt_log() {
  return logging::get_logger();
}

// Runs before the first try and again before the retry, so the second try does not inherit what
// the refused one recorded.
void start_attempt_sessions(RequestContext& context) {
  start_tool_call_session(context);
  start_submit_result_session(context);
}

// The balance gate; an error of the gate (not a cancellation) counts as a refusal to go on.
aio::Awaitable<bool> attempt_top_up() {
  try {
    bool ok = co_await ensure_balance();
    co_return ok;
  } catch (...) {
    aio::rethrow_if_cancelled();
    model_attempt_log().warning("ensure_balance raised an exception: {}",
                                aio::error_message(std::current_exception()));
  }
  co_return false;
}

// std::throw_with_nested nests the exception being handled, so the refusal is rethrown and caught
// first; outside a handler the new error would carry an empty nested pointer.
[[noreturn]] void throw_insufficient_balance(const std::exception_ptr& refusal) {
  try {
    std::rethrow_exception(refusal);
  } catch (...) {
    std::throw_with_nested(std::runtime_error(kInsufficientBalance));
  }
}

}  // namespace

// Looks through at most 64 levels: for a runtime_error nesting a StatusError with 402, the first
// pass finds just the nested pointer and the second returns true. A null error gives false.
bool exception_is_402(const std::exception_ptr& error) {
  std::exception_ptr current = error;
  // A nested chain is finite, but a bound keeps a pathological one from looping.
  for (int depth = 0; current && depth < 64; ++depth) {
    std::exception_ptr next;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      if (const auto* status = dynamic_cast<const http::StatusError*>(&e)) {
        if (status->status() == 402) return true;
      }
      if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
        next = nested->nested_ptr();
      }
    } catch (const std::nested_exception& nested) {
      next = nested.nested_ptr();
    } catch (...) {
    }
    current = next;
  }
  return false;
}

// The match is exact and needs a last message with role "user" and string content; invoke_llm then
// sends the text unsanitised, so it stays equal to the history's copy.
std::optional<std::string> history_current_prompt(const ModelParams& params,
                                                  std::string_view prompt) {
  if (!params.messages || !params.messages->is_array() || params.messages->empty()) return {};
  const json::Json& last = params.messages->back();
  if (!last.is_object()) return {};
  auto role = last.find("role");
  auto content = last.find("content");
  if (role == last.end() || content == last.end()) return {};
  if (*role != "user" || !content->is_string()) return {};
  if (content->get_ref<const std::string&>() != prompt) return {};
  return std::string(prompt);
}

namespace {

// The session's providers, by default the real ones.
const Providers& session_providers() {
  static const Providers real{call_openai_llm, call_generic_llm, call_gemini_llm};
  const std::shared_ptr<const Providers>& providers = get_state().providers;
  return providers != nullptr ? *providers : real;
}

}  // namespace

namespace detail {

aio::Awaitable<ProviderReply> invoke_llm(const ModelCall& call, RequestContext& context) {
  const LlmModel model = call.model;
  std::optional<std::string> history_prompt = history_current_prompt(call.params, call.prompt);
  const Providers& providers = session_providers();
  // The chosen function is copied into this frame, so the suspended call does not depend on the
  // session keeping the same providers object.
  ProviderCall provider;
  ModelCall prepared = call;
  // use_generic is tested first, so it overrides the family even for OPENAI and GEMINI models.
  if (call.use_generic ||
      (model.family() != LlmFamily::OPENAI && model.family() != LlmFamily::GEMINI)) {
    provider = providers.generic;
    prepared.prompt = history_prompt ? *history_prompt : sanitise_text_for_openai(call.prompt);
  } else if (model.family() == LlmFamily::OPENAI) {
    provider = providers.openai;
    prepared.prompt =
        history_prompt ? *history_prompt : sanitise_text_for_openai(call.prompt, model.id());
  } else {
    provider = providers.gemini;
    prepared.prompt = history_prompt ? *history_prompt : sanitise_text_for_gemini(call.prompt);
  }
  ProviderReply reply = co_await provider(prepared, context);
  co_return reply;
}

aio::Awaitable<ProviderReply> invoke_with_retry(const ModelCall& call, RequestState& state) {
  model_attempt_log().info("Attempting LLM call with model: {} ({})", call.model.name(),
                           enum_value(call.model.family()));
  start_attempt_sessions(state.context);
  std::exception_ptr refusal;
  try {
    ProviderReply reply = co_await invoke_llm(call, state.context);
    co_return reply;
  } catch (...) {
    aio::rethrow_if_cancelled();
    // co_await is not allowed inside a handler, so the refusal is kept here and the top-up runs
    // after the handler has ended.
    refusal = std::current_exception();
  }
  if (!exception_is_402(refusal)) std::rethrow_exception(refusal);

  model_attempt_log().info("Detected HTTP 402 from LLM proxy: attempting top-up");
  bool topped_up = false;
  if (!state.top_up_failed) {
    topped_up = co_await attempt_top_up();
    if (!topped_up) {
      state.top_up_failed = true;
      cout(std::string("\n") + kInsufficientBalance, "red");
      track_low_balance(state.user_id);
      model_attempt_log().warning("Auto top-up failed; aborting due to insufficient balance");
    }
  }
  if (!topped_up) throw_insufficient_balance(refusal);

  model_attempt_log().info("Top-up succeeded; retrying LLM call once");
  start_attempt_sessions(state.context);
  // No handler surrounds this second call: whatever it throws, another 402 included, goes to the
  // caller as it is and starts no further top-up.
  ProviderReply reply = co_await invoke_llm(call, state.context);
  co_return reply;
}

}  // namespace detail
}  // namespace vilmep::ai
