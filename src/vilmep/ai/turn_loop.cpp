/*
 * Drives one provider call as a bounded series of awaited steps on a ProviderTurns. Two values
 * live across turns: the usage sums and the count of fruitless replies in a row. Usage is added
 * before a reply's tools run, so the answer that ends the call carries the sums up to and
 * including its own reply. When the call throws instead, the sums go with it.
 */
#include "vilmep/ai/turn_loop.hpp"

#include <string>
#include <utility>

#include "base/log/logging.hpp"

#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/usage_total.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/session/console_output.hpp"

namespace vilmep::ai {
namespace {

void count_turn_usage(UsageTotal& totals, const json::Json& usage, bool record_optional) {
  // Just a null record is skipped; an empty object still reaches UsageTotal::add, which throws.
  if (record_optional && usage.is_null()) return;
  totals.add(usage);
}

ProviderReply turn_loop_answer(json::Json answer, const UsageTotal& totals) {
  ProviderReply reply;
  reply.results.push_back(std::move(answer));
  reply.usage = totals.to_json();
  return reply;
}

}  // namespace

aio::Awaitable<ProviderReply> run_turn_loop(ProviderTurns& turns, TurnLoopOptions options) {
  logging::Logger& log = logging::get_logger();
  UsageTotal totals;
  int bad_response_count = 0;
  for (int turn = 0; turn < options.max_turns; ++turn) {
    if (!options.turn_log_prefix.empty()) log.debug("{}{}", options.turn_log_prefix, turn + 1);
    const json::Json usage = co_await turns.send_request();
    count_turn_usage(totals, usage, options.usage_record_optional);
    TurnOutcome outcome = co_await turns.run_tool_calls();
    if (outcome.final_answer) {
      co_return turn_loop_answer(std::move(*outcome.final_answer), totals);
    }
    if (outcome.tools_answered) {
      // Answered tool calls break the run: two bad replies, one with tools and another bad one
      // leave the count at 1.
      bad_response_count = 0;
      continue;
    }
    if (!options.format_required) {
      std::optional<json::Json> text = turns.text_answer();
      if (text) co_return turn_loop_answer(std::move(*text), totals);
    }
    // Counted before reminding, so with a limit of 3 two replies get the reminder and the third
    // throws.
    if (++bad_response_count >= kMaxInvalidResponses) {
      const std::string message =
          "LLM made " + std::to_string(kMaxInvalidResponses) + " consecutive invalid responses";
      log.warning("{}", message);
      throw VilmepInvalidResponseError(message);
    }
    turns.remind(kSubmitResultReminder);
    log.info("LLM did not call any tool; prompting to call submit_result.");
  }
  if (options.request_after_last_turn) {
    const json::Json usage = co_await turns.send_request();
    count_turn_usage(totals, usage, options.usage_record_optional);
  }

  log.warning("Reached maximum tool calls ({}) without final response{}", options.max_turns,
              options.limit_log_suffix);
  cout("\nMaximum number of tool calls reached.", "yellow");
  throw NoAnswerError();
}

}  // namespace vilmep::ai
