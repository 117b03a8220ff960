// The turn loop the three providers share, against the loopback backend: the same replies give
// the same answer and the same usage totals whichever provider's wire shape carries them.
#include "vilmep/ai/turn_loop.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/ai/providers.hpp"
#include "vilmep/ai/result_checker.hpp"
#include "vilmep/ai/tool_dispatcher.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/cancel_once.hpp"
#include "tests/support/model_reply_scripts.hpp"

namespace vilmep::ai {
namespace {

using namespace test_support::model_replies;
using test_support::Json;

class SharedTurnLoopTest : public vilmep::testing::BackendTest {
 protected:
  SharedTurnLoopTest() {
    sign_in(std::chrono::hours(1));
    start_tool_call_session(context_);
    start_submit_result_session(context_);
  }

  RequestContext context_ = RequestContext::for_request();
};

TEST_F(SharedTurnLoopTest, EveryProviderSumsTheUsageOfItsTurnsAlike) {
  // A tool call the request does not enable (answered with a refusal), then a text answer.
  // Whole numbers stay whole and a real count is not cut.
  const Json first = Json{{"input_tokens", 7}, {"output_tokens", 2.5}, {"cost", 1}};
  const Json second = Json{{"input_tokens", 3}, {"output_tokens", 1}, {"cost", 2}};
  struct Case {
    const char* route;
    ProviderCall provider;
    LlmModel model;
    Json tool_turn;
    Json text_turn;
  };
  const std::vector<Case> cases = {
      {"openai_relay", call_openai_llm, LlmModel::GPT_6_LUNA_LOW,
       responses_payload("r1", {responses_function_call("c1", "view_file", "{}")}, first),
       responses_payload("r2", {responses_message("Done")}, second)},
      {"generic_relay", call_generic_llm, LlmModel::CLAUDE_SONNET_5_5,
       chat_payload(nullptr, Json::array({chat_tool_call("c1", "view_file", "{}")}), first),
       chat_payload("Done", nullptr, second)},
      {"gemini_relay", call_gemini_llm, LlmModel::GEMINI_3_5_FLASH_LITE_LOW_FAST,
       gemini_payload({gemini_function_call_part("view_file", Json::object())}, first),
       gemini_payload({gemini_text_part("Done")}, second)},
  };
  for (const Case& c : cases) {
    standin().script(c.route, relay_reply(c.tool_turn));
    standin().script(c.route, relay_reply(c.text_turn));
    ModelCall call{.model = c.model, .prompt = "Do it", .proxy_timeout = std::chrono::seconds(60)};
    call.params.tools = std::vector<std::string>{"ghost"};

    const ProviderReply reply = run(c.provider(call, context_));

    EXPECT_EQ(reply.results, Json::array({"Done"})) << c.route;
    EXPECT_EQ(reply.usage.dump(), R"({"input_tokens":10,"output_tokens":3.5,"cost":3})") << c.route;
    EXPECT_EQ(standin().requests_for(c.route).size(), 2u) << c.route;
  }
}

// Turns whose tools are always answered; the step named `hang_in` waits until cancelled.
class HangingTurns final : public ProviderTurns {
 public:
  explicit HangingTurns(std::string hang_in) : hang_in_(std::move(hang_in)) {}

  aio::Awaitable<json::Json> send_request() override {
    steps.push_back("send");
    if (hang_in_ == "send") co_await never_.wait();
    co_return Json{{"input_tokens", 1}, {"output_tokens", 1}, {"cost", 0}};
  }
  aio::Awaitable<TurnOutcome> run_tool_calls() override {
    steps.push_back("run");
    if (hang_in_ == "run") co_await never_.wait();
    TurnOutcome outcome;
    outcome.tools_answered = true;
    co_return outcome;
  }
  std::optional<json::Json> text_answer() override {
    steps.push_back("text");
    return std::nullopt;
  }
  void remind(std::string_view) override { steps.push_back("remind"); }

  std::vector<std::string> steps;

 private:
  std::string hang_in_;
  aio::Event never_;
};

TEST(SharedTurnLoopCancelTest, CancellationInAStepEndsTheLoopThere) {
  struct Case {
    std::string hang_in;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"send", {"send"}},
      {"run", {"send", "run"}},
  };
  for (const Case& c : cases) {
    HangingTurns turns(c.hang_in);
    TurnLoopOptions options;
    options.max_turns = 5;
    options.request_after_last_turn = true;
    const bool cancelled =
        aio::run(vilmep::testing::cancel_once(run_turn_loop(turns, options), [&] {
          return !turns.steps.empty() && turns.steps.back() == c.hang_in;
        }));
    EXPECT_TRUE(cancelled) << c.hang_in;
    EXPECT_EQ(turns.steps, c.steps) << c.hang_in;
  }
}

}  // namespace
}  // namespace vilmep::ai
