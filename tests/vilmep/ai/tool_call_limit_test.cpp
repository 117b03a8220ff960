// The tool loop's turn limit in each provider: a model that keeps calling tools fails its attempt,
// so the gateway reverts what its tool calls wrote, like after any other failure.
#include <chrono>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files/files.hpp"

#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/tools/view_file.hpp"
#include "vilmep/checkpoints/checkpoints.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/model_reply_scripts.hpp"
#include "tests/vilmep/billing/billing_test_support.hpp"

namespace vilmep::testing {
namespace {

using namespace test_support::model_replies;
using test_support::Json;

schema::RecordPtr limit_answer_format() {
  return schema::make_record("Answer", {{"answer", schema::Type::string(), "The answer."}});
}

// save_file's arguments for the turn: each turn writes something new, so no call repeats.
Json spoil(int turn) {
  return Json{{"filepath", "a.txt"}, {"contents", "spoiled " + std::to_string(turn) + "\n"}};
}

class ToolCallLimit : public BillingTest {
 protected:
  ToolCallLimit() {
    sign_in(std::chrono::hours(1));
    write_file(dir_.path() / "a.txt", "original\n");
    create_new_checkpoint({"a.txt"});
  }

  // Runs a goal step's request that must fail; answers its error.
  std::exception_ptr failure(LlmModel model, int max_tool_calls) {
    auto body = [](LlmModel m, int limit) -> aio::Awaitable<std::exception_ptr> {
      ai::ModelParams params;
      params.tools = std::vector<std::string>{"save_file"};
      params.response_format = limit_answer_format();
      params.max_tool_calls = limit;
      std::vector<LlmModel> models{m};
      ai::GatewayOptions options;
      options.revert_checkpoint = true;
      std::exception_ptr error;
      try {
        co_await ai::model_gateway(std::move(models), "Keep editing", std::move(params),
                                   std::move(options));
      } catch (...) {
        error = std::current_exception();
      }
      co_return error;
    };
    return run_and_drain(body(model, max_tool_calls));
  }
};

TEST_F(ToolCallLimit, RunningOutOfTurnsFailsTheAttemptAndRevertsItsEdits) {
  struct Case {
    std::string provider;
    LlmModel model;
    std::string route;
    test_support::StandinReply (*turn)(int);
    std::size_t requests;  // sent before the limit ends the loop
  };
  const std::vector<Case> cases = {
      {"openai", LlmModel::GPT_6_LUNA_HIGH, "openai_relay",
       [](int n) {
         return relay_reply(responses_payload(
             "r" + std::to_string(n),
             {responses_function_call("c" + std::to_string(n), "save_file", spoil(n).dump())},
             billing(1, 1, 0.0)));
       },
       3},
      {"generic", LlmModel::GROK_4_6_HIGH, "generic_relay",
       [](int n) {
         return relay_reply(chat_payload(
             nullptr,
             Json::array({chat_tool_call("c" + std::to_string(n), "save_file", spoil(n).dump())}),
             billing(1, 1, 0.0)));
       },
       2},
      {"gemini", LlmModel::GEMINI_3_1_FLASH_LITE, "gemini_relay",
       [](int n) {
         return relay_reply(gemini_payload({gemini_function_call_part("save_file", spoil(n))},
                                           billing(1, 1, 0.0)));
       },
       2},
  };
  int reverts = 0;
  for (const Case& c : cases) {
    for (std::size_t n = 0; n < c.requests; ++n)
      standin().script(c.route, c.turn(static_cast<int>(n)));
    app_.printed.clear();
    get_workflow_state().issue->modified_files.set({});
    ai::tools::view_file(Json{{"filepath", "a.txt"}});  // the goal read it before the request
    const std::size_t before = standin().requests_for(c.route).size();

    const std::exception_ptr error = failure(c.model, /*max_tool_calls=*/2);
    ASSERT_TRUE(error) << c.provider << ": running out of turns was taken for an answer";
    EXPECT_THROW(std::rethrow_exception(error), ai::NoAnswerError) << c.provider;
    EXPECT_EQ(standin().requests_for(c.route).size() - before, c.requests) << c.provider;
    // The turns did write the file; the failed attempt's revert undid it.
    EXPECT_EQ(get_workflow_state().issue->modified_files.get(), std::set<std::string>{"a.txt"})
        << c.provider;
    EXPECT_EQ(files::read_file(dir_.path() / "a.txt"), "original\n") << c.provider;
    // What the turns left is kept beside the checkpoint, one folder per revert.
    const std::string kept = ".vilmep/checkpoints/" +
                             get_workflow_state().issue->checkpoint_id.get().value_or("") +
                             "/replaced-" + std::to_string(++reverts);
    EXPECT_EQ(app_.printed,
              (std::vector<Printed>{
                  {"\nMaximum number of tool calls reached.", "yellow"},
                  {"\nUndid the goal step's changes to:\n  - a.txt\nWhat the files held before "
                   "this undo is kept in " +
                       kept + " (kept for the last 20 goals or 14 days, whichever is longer).",
                   "yellow"}}))
        << c.provider;
  }
}

}  // namespace
}  // namespace vilmep::testing
