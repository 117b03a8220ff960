// The agent's turn loop, one for the three providers. A provider gives only its wire shape (how
// the next request goes out, how a reply's tool calls run and go back into its conversation, which
// text of a reply answers, how the reminder is added) as a ProviderTurns; the loop decides.
//
//   OpenAITurns turns(...);                     // a ProviderTurns of the provider
//   TurnLoopOptions options;
//   options.max_turns = params.max_tool_calls;
//   options.format_required = params.response_format != nullptr;
//   ProviderReply reply = co_await run_turn_loop(turns, options);
//
// Each turn sends one request, adds its usage record to the call's UsageTotal and runs the reply's
// tool calls. Then the call ends with [the accepted final answer]; or the next turn starts when the
// calls were answered; or, for a reply without a tool call, the call ends with [the reply's text]
// when no answer format is required and the provider takes the text; otherwise the reply is
// answered with kSubmitResultReminder, and the kMaxInvalidResponses-th such reply in a row raises
// VilmepInvalidResponseError "LLM made 3 consecutive invalid responses". After `max_turns` turns
// it logs a warning, prints "\nMaximum number of tool calls reached." in yellow and throws
// NoAnswerError. Nothing is caught: the failures and the cancellation of the provider's steps
// reach the caller unchanged. Loop thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/model_params.hpp"

namespace vilmep::ai {

// Replies in a row without a tool call, not taken as the answer, that end the call.
inline constexpr int kMaxInvalidResponses = 3;

// The reminder that answers a reply without a tool call.
inline constexpr std::string_view kSubmitResultReminder =
    "You **must** call the `submit_result` tool and return its output to complete your task.";

// What running a reply's tool calls came to.
struct TurnOutcome {
  // The accepted `submit_result` arguments: the call's answer.
  std::optional<json::Json> final_answer;
  // The reply's tool calls were answered in the conversation: the next turn follows.
  bool tools_answered = false;
};

// The wire shape of one provider call. The loop awaits one step at a time, in this order per turn:
// send_request, run_tool_calls, then at most one of text_answer and remind.
class ProviderTurns {
 public:
  virtual ~ProviderTurns() = default;
  // Sends the call's next request (the conversation so far) and answers the reply's usage record.
  virtual aio::Awaitable<json::Json> send_request() = 0;
  // Runs the tool calls of the latest reply and adds their results to the conversation.
  virtual aio::Awaitable<TurnOutcome> run_tool_calls() = 0;
  // The latest reply's text as the call's answer; none when the provider does not take it.
  virtual std::optional<json::Json> text_answer() = 0;
  // Answers the latest reply with `reminder` in the conversation.
  virtual void remind(std::string_view reminder) = 0;
};

struct TurnLoopOptions {
  int max_turns = 0;
  // An answer format is required: a text reply never ends the call.
  bool format_required = false;
  // Each turn's request goes out at the end of the turn before, so one more request follows the
  // last turn: its usage counts, its reply is never examined.
  bool request_after_last_turn = false;
  // A reply without a usage record adds nothing instead of failing the call; a record that lacks
  // one of its members still fails it.
  bool usage_record_optional = false;
  // When not empty, each turn starts with the debug line "<turn_log_prefix><turn from 1>".
  std::string turn_log_prefix;
  // Ends the turn-limit warning "Reached maximum tool calls (<n>) without final response<...>".
  std::string limit_log_suffix = ".";
};

// `turns` must outlive the call.
aio::Awaitable<ProviderReply> run_turn_loop(ProviderTurns& turns, TurnLoopOptions options);

}  // namespace vilmep::ai
