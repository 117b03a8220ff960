// Models behind the stand-in's OpenAI relay that answer each request by what it asks for, so a
// whole program run (goal, epic, chat) goes through the real gateway and tools offline:
//
//   auto models = std::make_shared<RelayModels>();
//   models->results["Proposal"] = {{"text", "1. Write it."}, ...};       // submit_result arguments
//   models->tool_calls["GoalDeltas"] = {{"save_file", {{"filepath", "a"}, {"contents", "x"}}}};
//   models->texts = {"Add a greeting"};                                 // plain replies in turn
//   models->install(standin);
//
// A request that offers "submit_result" is known by that tool's schema title (the response
// format). On its first turn it gets the format's tool calls, when it has any; otherwise, and on
// every later turn (chained by "previous_response_id"), the format's result: the next one of
// `results_in_turn` when the format has a queue there (its last entry repeats), else `results`.
// A request without "submit_result" is answered by the first unused entry of `plain_turns`
// whose marker occurs in the request: its tool calls on the first turn, its text on the turn
// after (or at once when it has no calls). Any other plain request gets the next plain text
// (the last one repeats). A format in `failing`, or one without a result, is answered with a
// backend error (500). Every route the program might fail over to (the generic and Gemini
// relays) answers the same error, so nothing waits on a model that is not scripted.
// Chained requests of a format take its `later_tool_calls` in turn before the result. A format
// given a delay (set_delay) gives its final answer only after that long, a slow model (the
// stand-in cuts the wait short when it stops).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/backend_standin.hpp"

namespace test_support {

class RelayModels : public std::enable_shared_from_this<RelayModels> {
 public:
  struct ToolCall {
    std::string name;
    Json arguments;
  };

  // One scripted plain exchange: a request holding `marker` anywhere (prompt, messages or
  // offered tools) gets `calls`, then `text`. Each entry answers one request.
  struct PlainTurn {
    std::string marker;
    std::vector<ToolCall> calls;
    std::string text;
  };

  std::map<std::string, Json> results;
  std::map<std::string, std::vector<Json>> results_in_turn;
  std::vector<PlainTurn> plain_turns;
  std::map<std::string, std::vector<ToolCall>> tool_calls;
  std::vector<std::string> texts;
  std::set<std::string> failing;
  // Tool calls of the second, third, ... turn of a format (counted over the whole run).
  std::map<std::string, std::vector<std::vector<ToolCall>>> later_tool_calls;
  // First-turn tool calls of a format's first, second, ... request over the whole run (one goal
  // after another), the last entry repeating; where given, they take the place of `tool_calls`.
  std::map<std::string, std::vector<std::vector<ToolCall>>> tool_calls_in_turn;

  // Models from a script document: {"results": {<format>: <result>}, "tool_calls": {<format>:
  // [{"name", "arguments"}]}, "texts": [<text>], "failing": [<format>]}, each member optional.
  // Throws std::invalid_argument when a member has the wrong type.
  static std::shared_ptr<RelayModels> from_json(const Json& script);

  // Gives later final answers for `format` (its result; for "" the plain texts) only after
  // `delay` (zero: at once again); tool-call turns still answer at once, so a run can be held in
  // a chosen phase. Safe while the program runs.
  void set_delay(const std::string& format, std::chrono::milliseconds delay);
  void clear_delays();

  // Routes the OpenAI relay here; the generic and Gemini relays answer errors.
  void install(BackendStandin& standin);

  // The format of every request answered so far, in order ("" for a plain one).
  std::vector<std::string> asked() const;
  // The "call_params" of every request answered so far, in order.
  std::vector<Json> requests() const;

 private:
  StandinReply respond(const StandinRequest& request);
  // The reply to a request for `format`; called with mu_ held.
  StandinReply answer(const std::string& format, const Json& params);
  StandinReply respond_plain(const Json& params, const std::string& id, const Json& usage);
  const Json* next_result(const std::string& format);

  mutable std::mutex mu_;
  std::vector<std::string> asked_;
  std::vector<Json> requests_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::size_t next_text_ = 0;
  std::map<std::string, std::size_t> next_in_turn_;
  std::vector<bool> plain_used_;
  std::map<std::string, std::size_t> plain_pending_;  // response id of the calls -> entry
  std::map<std::string, std::size_t> later_turns_taken_;
  std::map<std::string, std::size_t> first_turns_taken_;
  int next_id_ = 0;
};

// The response format a relay request's "call_params" asks for, or "".
std::string requested_format(const Json& call_params);

}  // namespace test_support
