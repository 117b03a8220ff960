// The Gemini provider against the loopback backend: the plain request, the tool loop's turns
// and endings, and how its failures reach the caller.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/error.hpp"

#include "vilmep/ai/gemini/tool_loop.hpp"
#include "vilmep/ai/providers.hpp"
#include "vilmep/ai/result_checker.hpp"
#include "vilmep/ai/tool_dispatcher.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/error_chain.hpp"
#include "tests/support/model_reply_scripts.hpp"

namespace vilmep::ai {
namespace {

using namespace std::chrono_literals;
using namespace test_support::model_replies;
using test_support::Json;

// The first turn of every conversation here, made from the prompt that call() passes.
const Json kPrompt = Json{{"role", "user"}, {"parts", {{{"text", "Do it"}}}}};
// The turn that the loop adds when a format is set and the reply makes no tool call.
const Json kReminderContent =
    Json{{"role", "user"}, {"parts", {{{"text", std::string(gemini::kSubmitReminder)}}}}};

schema::RecordPtr provider_answer_format() {
  return schema::make_record("Answer", {{"answer", schema::Type::string(), "The answer."}});
}

class GeminiProviderTest : public vilmep::testing::BackendTest {
 protected:
  GeminiProviderTest() {
    // Requests go through the backend, so the user is signed in first; the two tool sessions
    // belong to the context that the loop then uses.
    sign_in(1h);
    start_tool_call_session(context_);
    start_submit_result_session(context_);
  }

  // Queues one relay reply. Several scripted replies are handed out in order, one per request.
  void script(const Json& payload) { standin().script("gemini_relay", relay_reply(payload)); }

  ProviderReply call(LlmModel model, ModelParams params) {
    const ModelCall call{
        .model = model, .prompt = "Do it", .params = std::move(params), .proxy_timeout = 60s};
    return run(call_gemini_llm(call, context_));
  }

  // Returns the exception itself so that a test can inspect its whole cause chain. If the call
  // succeeds, the test is marked as failed and the result is null.
  std::exception_ptr failure_of(LlmModel model, ModelParams params) {
    try {
      call(model, std::move(params));
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "the call did not fail";
    return nullptr;
  }

  // The requests the backend received, in order.
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (const test_support::StandinRequest& r : standin().requests_for("gemini_relay"))
      out.push_back(r.json());
    return out;
  }

  RequestContext context_ = RequestContext::for_request();
};

TEST_F(GeminiProviderTest, APlainRequestOffersSearchAndKeepsTheModelWhateverTheBoost) {
  // The boost is on to show that a plain request ignores it. In the tool loop the same setting
  // changes the model, as a later test checks.
  get_issue().thinking_boost.set(true);
  script(gemini_payload({gemini_text_part("Hi"), gemini_text_part(" there")}, billing(7, 2, 0.1)));
  ModelParams params;
  // With no tools and no format the request skips the tool loop, so its config has no
  // automatic_function_calling member.
  params.tools = std::vector<std::string>{};
  params.google_search = true;
  params.google_url_context = true;
  params.system_prompt = "Be brief";
  // A system message in the history does not become a turn. Its text is placed before
  // system_prompt, separated by a blank line, and contents holds only the prompt.
  params.messages = Json::array({Json{{"role", "system"}, {"content", "Rules"}}});

  ProviderReply reply = call(LlmModel::GEMINI_3_5_FLASH_LITE_LOW_FAST, params);

  // The two text parts of the reply are joined into one result.
  EXPECT_EQ(reply.results, Json::array({"Hi there"}));
  EXPECT_EQ(reply.usage, billing(7, 2, 0.1));
  // The comparison is on dumped text, so the order of the members is checked too. The LOW and FAST
  // parts of the model choice show up as the thinking level low and the service tier priority.
  EXPECT_EQ(
      json::dumps_line(sent().at(0)),
      json::dumps_line(Json{
          {"model", "gemini-3.5-flash-lite"},
          {"contents", {kPrompt}},
          {"config",
           {{"thinking_config", {{"thinking_level", "low"}}},
            {"service_tier", "priority"},
            {"tools", {{{"google_search", Json::object()}}, {{"url_context", Json::object()}}}},
            {"system_instruction", "Rules\n\nBe brief"}}},
          {"llm_model_name", "GEMINI_3_5_FLASH_LITE_LOW_FAST"}}));
}

TEST_F(GeminiProviderTest, ThreeRepliesWithoutToolCallsEndAfterExactlyThreeRequests) {
  script(gemini_payload({}, billing(1, 1, 0.0)));
  script(gemini_payload({gemini_text_part("Sure")}, billing(1, 1, 0.0)));
  script(gemini_payload({gemini_text_part("Done")}, billing(1, 1, 0.0)));
  // A valid answer waits as the fourth reply. The call would succeed if the loop asked once more,
  // so the failure shows that it stops after three.
  script(gemini_payload({gemini_function_call_part("submit_result", {{"answer", "late"}})},
                        billing(1, 1, 0.0)));
  ModelParams params;
  params.response_format = provider_answer_format();

  std::exception_ptr failure = failure_of(LlmModel::GEMINI_3_7_FLASH_HIGH, params);

  // The chain has a single message: unlike the API failures below, this error is not wrapped in
  // "Problem using Gemini".
  EXPECT_EQ(vilmep::testing::chain_messages(failure),
            std::vector<std::string>{"LLM made 3 consecutive invalid responses"});
  EXPECT_TRUE(aio::holds<VilmepInvalidResponseError>(failure));
  const std::vector<Json> requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  const Json sure = Json{{"role", "model"}, {"parts", {{{"text", "Sure"}}}}};
  // The first reply had no parts, so no model turn is recorded and the reminder follows the prompt
  // directly.
  EXPECT_EQ(requests[1]["contents"], (Json::array({kPrompt, kReminderContent})));
  // The second reply did have text, so its turn is kept between the two reminders.
  EXPECT_EQ(requests[2]["contents"], (Json::array({kPrompt, kReminderContent, sure, kReminderContent})));
  EXPECT_EQ(requests[0]["config"]["tools"][0]["function_declarations"][0]["name"], "submit_result");
}

TEST_F(GeminiProviderTest, AReplyWithoutAUsageRecordCountsAsNothing) {
  // The call to view_file is refused because only ghost is enabled, but it still makes the loop
  // send a second request, which brings the usage that is counted.
  Json no_record = gemini_payload({gemini_function_call_part("view_file", {{"filepath", "a"}})},
                                  billing(0, 0, 0.0));
  // Removes the whole record, not just its members. A missing record adds zero, so the total
  // equals the second reply's usage.
  no_record.erase("vilmep_billing");
  script(no_record);
  script(gemini_payload({gemini_text_part("Done")}, billing(20, 3, 0.25)));
  ModelParams params;
  params.tools = std::vector<std::string>{"ghost"};

  ProviderReply reply = call(LlmModel::GEMINI_3_5_FLASH_LITE_LOW_FAST, params);

  EXPECT_EQ(reply.results, Json::array({"Done"}));
  EXPECT_EQ(reply.usage, billing(20, 3, 0.25));
  EXPECT_EQ(sent().size(), 2u);
}

// A usage record that lacks a member fails the call: the relay refuses one that holds others,
// the tool loop an empty one (which the relay only warns about).
TEST_F(GeminiProviderTest, AUsageRecordWithoutOneOfItsMembersFailsTheCall) {
  // The first two rows leave a partial record and the third an empty one, so the expected text
  // differs with the place where the record is refused.
  const struct {
    std::vector<std::string> removed;
    std::string error;
  } cases[] = {
      {{"cost"}, "Gemini API call failed during tool loop: usage record lacks cost"},
      {{"input_tokens"}, "Gemini API call failed during tool loop: usage record lacks input_tokens"},
      {{"input_tokens", "output_tokens", "cost"},
       "the usage record has no number \"input_tokens\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    standin().clear_requests();
    Json reply = gemini_payload({gemini_text_part("Done")}, billing(20, 3, 0.25));
    for (const std::string& member : c.removed)
      reply["vilmep_billing"].erase(member);
    script(reply);
    ModelParams params;
    // Naming a tool, even an unregistered one, sends the request through the tool loop, where the
    // empty record is refused.
    params.tools = std::vector<std::string>{"ghost"};

    std::exception_ptr failure = failure_of(LlmModel::GEMINI_3_5_FLASH_LITE_LOW_FAST, params);

    const std::vector<std::string> chain = vilmep::testing::chain_messages(failure);
    ASSERT_FALSE(chain.empty());
    // Only the outermost message is compared; it already contains the text of its cause.
    EXPECT_EQ(chain[0], "Problem using Gemini: " + c.error);
    EXPECT_EQ(sent().size(), 1u);
  }
}

TEST_F(GeminiProviderTest, RefusedCallsAreAnsweredAndATextReplyEndsARequestWithoutFormat) {
  // With the boost on, the tool loop replaces the requested model, which the checks on both
  // requests at the end confirm.
  get_issue().thinking_boost.set(true);
  const Json calls =
      Json::array({gemini_function_call_part("view_file", {{"filepath", "a"}}, "c2ln"),
                   gemini_function_call_part("ghost", Json::object())});
  script(gemini_payload({calls[0], calls[1]}, billing(10, 2, 0.5)));
  // An empty reply ends the call successfully because no format is set. With a format it would
  // lead to a reminder instead.
  script(gemini_payload({}, billing(20, 3, 0.25)));
  ModelParams params;
  params.tools = std::vector<std::string>{"ghost"};

  ProviderReply reply = call(LlmModel::GEMINI_3_5_FLASH_LITE_LOW_FAST, params);

  // The empty reply gives one empty string, not an empty list.
  EXPECT_EQ(reply.results, Json::array({""}));
  EXPECT_EQ(reply.usage, billing(30, 5, 0.75));
  const std::vector<Json> requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  const Json responses = json::parse(R"([
      {"function_response": {"name": "view_file",
         "response": {"error": "Tool 'view_file' is disabled. Available tools: ['ghost']"}}},
      {"function_response": {"name": "ghost", "response": {"error": "Tool ghost not found."}}}])");
  // Both refusals travel in one user turn, in call order, after the model's turn with its calls
  // unchanged.
  EXPECT_EQ(requests[1]["contents"],
            (Json::array({kPrompt, Json{{"role", "model"}, {"parts", calls}},
                          Json{{"role", "user"}, {"parts", responses}}})));
  // Flash Lite at the low, fast setting was requested, but each request carries the medium 3.8
  // model and no service tier. The config has no tools member either, as ghost has no schema to
  // declare, yet automatic function calling is still disabled.
  for (const Json& request : requests) {
    EXPECT_EQ(request["model"], "gemini-3.8-flash");
    EXPECT_EQ(request["llm_model_name"], "GEMINI_3_8_FLASH_MEDIUM");
    EXPECT_EQ(json::dumps_line(request["config"]),
              R"({"thinking_config": {"thinking_level": "medium"}, )"
              R"("automatic_function_calling": {"disable": true}})");
  }
}

TEST_F(GeminiProviderTest, APaymentRefusalInTheLoopStaysInTheCauseChain) {
  standin().script("gemini_relay", payment_refused());
  ModelParams params;
  params.response_format = provider_answer_format();

  std::exception_ptr failure = failure_of(LlmModel::GEMINI_3_7_FLASH_HIGH, params);

  const std::vector<std::string> chain = vilmep::testing::chain_messages(failure);
  // Three wrapping messages are checked by text, and at least one more link must follow for the
  // HTTP error beneath them.
  ASSERT_GE(chain.size(), 4u);
  EXPECT_EQ(chain[0],
            "Problem using Gemini: Gemini API call failed during tool loop: Failed to call Gemini "
            "proxy");
  EXPECT_EQ(chain[1], "Gemini API call failed during tool loop: Failed to call Gemini proxy");
  EXPECT_EQ(chain[2], "Failed to call Gemini proxy");
  // The status error is looked up by type, not by position, so a further wrapper would not break
  // this check. Callers can still read the 402 from it.
  auto status = vilmep::testing::find_in_chain<http::StatusError>(failure);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status(), 402);
}

TEST_F(GeminiProviderTest, AnMcpSchemaGeminiCannotExpressFailsBeforeAnyRequest) {
  const std::string alias = "mcp__WyJzIiwidCJd";
  // Registers the tool by hand under its alias, so no MCP server has to run for this test.
  session().mcp_tool_registry[alias] = {
      {"server_name", "s"}, {"tool_name", "t"}, {"description", "A tool."}};
  // Puts the tool into the context as already loaded. Its anyOf lies below the top level, so the
  // refusal has to come from walking into the properties.
  context_.loaded_mcp_bridge = Json{{alias,
                                     {{"description", "A tool."},
                                      {"parameters", json::parse(R"({"type": "object", "properties":
                   {"f": {"anyOf": [{"type": "string"}, {"type": "null"}]}}})")},
                                      {"server_name", "s"},
                                      {"tool_name", "t"}}}};
  ModelParams params;
  params.response_format = provider_answer_format();

  std::exception_ptr failure = failure_of(LlmModel::GEMINI_3_7_FLASH_HIGH, params);

  const std::string message = "MCP tool '" + alias +
                              "' cannot be declared for Gemini: unsupported schema feature 'anyOf' "
                              "at 'parameters.arguments.f'.";
  // The schema error is wrapped once and has no "Gemini API call failed" layer, since no API call
  // was made.
  EXPECT_EQ(vilmep::testing::chain_messages(failure),
            (std::vector<std::string>{"Problem using Gemini: " + message, message}));
  // Declarations are built before the first request is sent, so an unusable schema costs no model
  // call.
  EXPECT_EQ(sent().size(), 0u);
}

}  // namespace
}  // namespace vilmep::ai
