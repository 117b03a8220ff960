// The generic provider against the loopback backend: settings, reply readers, offered tools, the
// single request and the turn loop with its tool calls and failures.
#include "vilmep/ai/generic.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/error.hpp"

#include "vilmep/ai/model_gateway.hpp"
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
using ::testing::Contains;
using ::testing::StartsWith;

const std::string kReminder(generic::kSubmitResultReminder);

// A format with one required string field. Passing it to a call makes submit_result the way to
// finish, so plain text no longer counts as an answer; passing none lets a text reply end the
// call.
schema::RecordPtr answer_format() {
  return schema::make_record("Answer", {{"answer", schema::Type::string(), "The answer."}});
}

Json user(const std::string& text) {
  return Json{{"role", "user"}, {"content", text}};
}

// The form in which the loop reports a tool's result or refusal to the model; the id must be that
// of the call it answers.
Json tool_message(const std::string& id, const std::string& content) {
  return Json{{"role", "tool"}, {"tool_call_id", id}, {"content", content}};
}

// The "function" → "name" of each offered tool.
std::vector<std::string> offered_names(const Json& tools) {
  std::vector<std::string> names;
  for (const Json& tool : tools)
    names.push_back(tool["function"]["name"]);
  return names;
}

TEST(GenericSettings, SettingsFollowTheModelRow) {
  struct Case {
    LlmModelRoutes route;
    Json expected;
  };
  // Where both are set, the OpenAI value wins over the Gemini one: effort HIGH beats level LOW,
  // and tier FLEX beats BATCH. A Gemini value alone is sent under the common key. The provider pin
  // is sent for the OPENROUTER family and ignored for XAI, and it switches fallbacks off so that
  // the request stays with the pinned provider.
  const std::vector<Case> cases = {
      {LlmModelRoutes{.id = "m", .family = LlmFamily::ANTHROPIC}, {{"model", "m"}}},
      {LlmModelRoutes{.id = "m", .family = LlmFamily::XAI, .temperature = 0.0},
       {{"model", "m"}, {"temperature", 0.0}}},
      {LlmModelRoutes{.id = "m",
                      .family = LlmFamily::XAI,
                      .openai_reasoning_effort = OpenAIReasoningEffort::HIGH,
                      .gemini_thinking_level = GeminiThinkingLevel::LOW},
       {{"model", "m"}, {"reasoning_effort", "high"}}},
      {LlmModelRoutes{.id = "m",
                      .family = LlmFamily::QWEN,
                      .gemini_thinking_level = GeminiThinkingLevel::LOW,
                      .gemini_service_tier = GeminiServiceTier::PRIORITY},
       {{"model", "m"}, {"reasoning_effort", "low"}, {"service_tier", "priority"}}},
      {LlmModelRoutes{.id = "m",
                      .family = LlmFamily::OPENROUTER,
                      .openai_service_tier = OpenAIServiceTier::FLEX,
                      .gemini_service_tier = GeminiServiceTier::BATCH,
                      .openrouter_provider = "fireworks"},
       {{"model", "m"},
        {"service_tier", "flex"},
        {"extra_body", {{"provider", {{"order", {"fireworks"}}, {"allow_fallbacks", false}}}}}}},
      {LlmModelRoutes{.id = "m", .family = LlmFamily::OPENROUTER}, {{"model", "m"}}},
      {LlmModelRoutes{.id = "m", .family = LlmFamily::XAI, .openrouter_provider = "fireworks"},
       {{"model", "m"}}},
  };
  // Comparing the dumped text checks the order of the keys too, and tells 0.0 from 0, which
  // compare equal as JSON numbers.
  for (const Case& c : cases)
    EXPECT_EQ(generic::set_model_params(c.route).dump(), c.expected.dump()) << c.expected.dump();
  EXPECT_EQ(
      generic::set_model_params(LlmModel::OR_GEMINI_3_5_FLASH_LITE_LOW_FAST).dump(),
      R"({"model":"google/gemini-3.5-flash-lite","reasoning_effort":"low","service_tier":"priority"})");
}

TEST(GenericReplies, TheAnswerTextAndMessagesAreReadLeniently) {
  struct Case {
    Json completion;
    Json text;
  };
  // Missing pieces read as empty text: a null content, a choice without a message, or no "choices"
  // at all.
  const std::vector<Case> cases = {
      {chat_payload("hello", nullptr, billing(1, 1, 0)), "hello"},
      {chat_payload(nullptr, nullptr, billing(1, 1, 0)), ""},
      {{{"choices", {{{"index", 0}}}}}, ""},
      {Json::object(), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(generic::output_text(c.completion), c.text) << c.completion.dump();
  // Pieces that are present but malformed throw instead: an empty list of choices, a null message,
  // or a choice that is a number.
  for (const Json& bad : {Json{{"choices", Json::array()}},
                          Json{{"choices", {{{"message", nullptr}}}}}, Json{{"choices", {1}}}}) {
    EXPECT_THROW(generic::output_text(bad), std::runtime_error) << bad.dump();
  }
  const Json message = {{"role", "assistant"},
                        {"content", nullptr},
                        {"refusal", nullptr},
                        {"tool_calls", Json::array()},
                        {"note", ""}};
  // Null members are removed, while the empty list and the empty string stay, so the test is for
  // null and not for emptiness.
  EXPECT_EQ(generic::clean_message(message).dump(),
            R"({"role":"assistant","tool_calls":[],"note":""})");
}

TEST(GenericTools, OfferedToolsStartWithTheFinalAnswerToolAndKeepCatalogueOrder) {
  const Json mcp = {{"type", "function"}, {"function", {{"name", "mcp__x"}}}};
  const schema::RecordPtr format = answer_format();
  // The names are passed as list_folder, mcp__x, view_file, but the result puts view_file before
  // list_folder as the catalogue does, with the MCP schema at the end.
  EXPECT_EQ(offered_names(generic::generic_tool_schemas({"list_folder", "mcp__x", "view_file"},
                                                        {mcp}, format.get())),
            (std::vector<std::string>{"submit_result", "view_file", "list_folder", "mcp__x"}));
  // Without a format submit_result is not added. The MCP schema is offered although the list of
  // enabled names is empty.
  EXPECT_EQ(offered_names(generic::generic_tool_schemas({}, {mcp}, nullptr)),
            std::vector<std::string>{"mcp__x"});
  EXPECT_EQ(generic::generic_tool_schemas({}, {}, format.get())[0]["function"]["strict"], true);
}

// Gives each test a signed-in backend and a fresh context with both sessions started, so repeat
// counts and bad submits do not carry over between tests.
class GenericProviderTest : public vilmep::testing::BackendTest {
 protected:
  GenericProviderTest() {
    sign_in(1h);
    start_tool_call_session(context_);
    start_submit_result_session(context_);
  }

  // Runs one call to its end with the fixed prompt "Hi", which is why the expected histories below
  // begin with user("Hi").
  ProviderReply call(LlmModel model, ModelParams params,
                     std::optional<Seconds> proxy_timeout = 60s) {
    const ModelCall call{.model = model,
                         .prompt = "Hi",
                         .params = std::move(params),
                         .proxy_timeout = proxy_timeout};
    return run(call_generic_llm(call, context_));
  }

  // Hands back the exception instead of letting it escape, so that a test can walk its chain of
  // causes. A call that succeeds is recorded as a test failure and gives null.
  std::exception_ptr failure_of(LlmModel model, ModelParams params,
                                std::optional<Seconds> proxy_timeout = 60s) {
    try {
      call(model, std::move(params), proxy_timeout);
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "the call succeeded";
    return nullptr;
  }

  // The opened relay requests, in order.
  std::vector<Json> relayed() {
    std::vector<Json> out;
    for (const test_support::StandinRequest& r : standin().requests_for("generic_relay"))
      out.push_back(r.json());
    return out;
  }

  static ModelParams with_tools(std::vector<std::string> tools,
                                schema::RecordPtr format = nullptr) {
    ModelParams params;
    params.tools = std::move(tools);
    params.response_format = std::move(format);
    return params;
  }

  RequestContext context_;
};

TEST_F(GenericProviderTest, WithoutToolsOrFormatOneRequestAnswersTheText) {
  struct Case {
    Json content;
    Json answer;
  };
  // The second case has a null content, which must become an empty answer and not a null one.
  for (const Case& c : std::vector<Case>{{"hello", "hello"}, {nullptr, ""}}) {
    standin().clear_requests();
    standin().script("generic_relay",
                     relay_reply(chat_payload(c.content, nullptr, billing(7, 3, 0.5))));
    const ProviderReply reply = call(LlmModel::GROK_4_3_LOW, with_tools({}));
    EXPECT_EQ(reply.results, Json::array({c.answer}));
    EXPECT_EQ(reply.usage, billing(7, 3, 0.5));
    const std::vector<Json> sent = relayed();
    ASSERT_EQ(sent.size(), 1u);
    // The whole request is compared, which also shows that "tools" and "tool_choice" are absent
    // when nothing is offered, not sent empty.
    EXPECT_EQ(
        sent[0].dump(),
        Json({{"llm_family", "XAI"},
              {"call_params",
               {{"model", "grok-4.3"}, {"reasoning_effort", "low"}, {"messages", {user("Hi")}}}},
              {"llm_model_name", "GROK_4_3_LOW"}})
            .dump());
  }
}

TEST_F(GenericProviderTest, AToolTurnIsAnsweredAndTheWholeHistoryResent) {
  // Without a response format submit_result is an ordinary tool: it runs and answers its
  // arguments as text.
  const Json call_1 = chat_tool_call("call_1", "submit_result", R"({"a": 1})");
  standin().script("generic_relay",
                   relay_reply(chat_payload(nullptr, Json::array({call_1}), billing(10, 2, 0.5))));
  standin().script("generic_relay",
                   relay_reply(chat_payload("done", nullptr, billing(20, 3, 0.25))));

  const ProviderReply reply = call(LlmModel::CLAUDE_SONNET_5_5, with_tools({"submit_result"}));
  EXPECT_EQ(reply.results, Json::array({"done"}));
  // The usage of both turns is added up, not taken from the last reply.
  EXPECT_EQ(reply.usage, billing(30, 5, 0.75));

  const std::vector<Json> sent = relayed();
  ASSERT_EQ(sent.size(), 2u);
  const Json& first = sent[0]["call_params"];
  EXPECT_EQ(first["tools"], Json::array());  // submit_result has no catalogue entry
  EXPECT_EQ(first["tool_choice"], "auto");
  EXPECT_EQ(first["messages"], Json::array({user("Hi")}));
  const Json assistant = {{"role", "assistant"}, {"tool_calls", {call_1}}};
  // The tool's answer is its arguments printed again with an indent of two, so {"a": 1} comes back
  // on three lines.
  EXPECT_EQ(sent[1]["call_params"]["messages"],
            Json::array({user("Hi"), assistant, tool_message("call_1", "{\n  \"a\": 1\n}")}));
  // The repeat state notes the last tool that ran; the next test relies on this to show that none
  // did.
  EXPECT_EQ(context_.tool_repeat_state->last_tool, "submit_result");
}

TEST_F(GenericProviderTest, BadCallsGetTheirTextsAndRunNothing) {
  // Each call fails at a different step: c1 is enabled but its arguments do not parse, c2 is not
  // enabled, c3 is enabled but has no registered tool, and c4 has no name at all.
  const Json calls = Json::array({chat_tool_call("c1", "submit_result", "{bad"),
                                  chat_tool_call("c2", "remove_file", "{}"),
                                  chat_tool_call("c3", "not_a_tool", "{}"),
                                  Json{{"id", "c4"}, {"function", {{"arguments", "{}"}}}}});
  standin().script("generic_relay", relay_reply(chat_payload(nullptr, calls, billing(1, 1, 0))));
  standin().script("generic_relay", relay_reply(chat_payload("ok", nullptr, billing(1, 1, 0))));

  const ProviderReply reply =
      call(LlmModel::CLAUDE_SONNET_5_5, with_tools({"not_a_tool", "submit_result"}));
  EXPECT_EQ(reply.results, Json::array({"ok"}));

  const std::vector<Json> sent = relayed();
  ASSERT_EQ(sent.size(), 2u);
  const Json messages = sent[1]["call_params"]["messages"];
  // One user message, one assistant message and four tool messages: each call in the reply gets
  // its own answer, even when none of them could run.
  ASSERT_EQ(messages.size(), 6u);
  // Just the start is compared, because the rest is the JSON parser's own wording.
  EXPECT_THAT(messages[2]["content"].get<std::string>(),
              StartsWith("ERROR decoding arguments for submit_result: invalid JSON: "));
  const std::string enabled = "['not_a_tool', 'submit_result']";
  EXPECT_EQ(
      messages[3],
      tool_message("c2", "ERROR: Tool 'remove_file' is disabled. Available tools: " + enabled));
  EXPECT_EQ(messages[4], tool_message("c3", "ERROR - no tool for not_a_tool"));
  // A missing name is reported as 'None' and takes the same path as a disabled tool.
  EXPECT_EQ(messages[5],
            tool_message("c4", "ERROR: Tool 'None' is disabled. Available tools: " + enabled));
  EXPECT_FALSE(context_.tool_repeat_state->last_tool.has_value());  // no tool ran
  EXPECT_THAT(log_.lines(), Contains("WARNING LLM attempted to call disabled tool: 'remove_file'. "
                                     "Enabled tools: " +
                                     enabled));
  EXPECT_THAT(log_.lines(), Contains("ERROR No tool registered for 'not_a_tool'"));
}

TEST_F(GenericProviderTest, ThreeTextRepliesWhereAFormatIsRequiredEndTheCall) {
  // Exactly three replies are scripted, since the third invalid one must end the call without a
  // fourth request.
  for (const char* text : {"t1", "t2", "t3"})
    standin().script("generic_relay", relay_reply(chat_payload(text, nullptr, billing(1, 1, 0))));

  const std::exception_ptr failure =
      failure_of(LlmModel::CLAUDE_SONNET_5_5, with_tools({}, answer_format()));
  EXPECT_TRUE(aio::holds<VilmepInvalidResponseError>(failure));
  EXPECT_EQ(vilmep::testing::chain_messages(failure),
            std::vector<std::string>{"LLM made 3 consecutive invalid responses"});

  const std::vector<Json> sent = relayed();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(offered_names(sent[0]["call_params"]["tools"]),
            std::vector<std::string>{"submit_result"});
  const Json assistant_1 = {{"role", "assistant"}, {"content", "t1"}};
  const Json assistant_2 = {{"role", "assistant"}, {"content", "t2"}};
  // The last request holds two replies, each followed by the reminder. The third reply came after
  // this request and ended the call, so neither it nor a third reminder appears.
  EXPECT_EQ(sent[2]["call_params"]["messages"],
            Json::array({user("Hi"), assistant_1, user(kReminder), assistant_2, user(kReminder)}));
}

TEST_F(GenericProviderTest, AReplyWithToolCallsStartsTheCountOfInvalidRepliesAgain) {
  const Json probe = chat_tool_call("c1", "not_a_tool", "{}");
  const Json submit = chat_tool_call("c2", "submit_result", R"({"answer": "42"})");
  // The count goes 1, 2, back to 0 at the probe, then 1, 2 again before the submit. Without the
  // reset, "t3" would be the third invalid reply and end the call. The probe names an unregistered
  // tool, so even a call that fails restarts the count.
  for (const Json& payload : {chat_payload("t1", nullptr, billing(1, 1, 0)),
                              chat_payload("t2", nullptr, billing(1, 1, 0)),
                              chat_payload(nullptr, Json::array({probe}), billing(1, 1, 0)),
                              chat_payload("t3", nullptr, billing(1, 1, 0)),
                              chat_payload("t4", nullptr, billing(1, 1, 0)),
                              chat_payload(nullptr, Json::array({submit}), billing(1, 1, 0))}) {
    standin().script("generic_relay", relay_reply(payload));
  }
  const ProviderReply reply =
      call(LlmModel::CLAUDE_SONNET_5_5, with_tools({"not_a_tool"}, answer_format()));
  EXPECT_EQ(reply.results, Json::array({{{"answer", "42"}}}));
  // All six turns are billed, those with invalid replies included.
  EXPECT_EQ(reply.usage, billing(6, 6, 0));
  EXPECT_EQ(relayed().size(), 6u);
}

TEST_F(GenericProviderTest, APaymentRefusalInsideTheLoopStaysInTheCauseChain) {
  const Json calls = Json::array({chat_tool_call("c1", "not_a_tool", "{}")});
  // The first turn has to succeed so that the refusal arrives in the middle of the loop and not on
  // the opening request.
  standin().script("generic_relay", relay_reply(chat_payload(nullptr, calls, billing(1, 1, 0))));
  standin().script("generic_relay", payment_refused());

  const std::exception_ptr failure =
      failure_of(LlmModel::CLAUDE_SONNET_5_5, with_tools({"not_a_tool"}));
  EXPECT_EQ(vilmep::testing::chain_messages(failure)[0], "Failed to call generic proxy");
  // The outermost error carries just the general message, so code that wants to react to a refused
  // payment must search the chain for the HTTP status.
  const auto status = vilmep::testing::find_in_chain<http::StatusError>(failure);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status(), 402);
  // Two requests in all: the refused one was not sent again.
  EXPECT_EQ(relayed().size(), 2u);
}

// The first model's final answers keep missing a field; the next model's relay fails. The user is
// told what was wrong with the answer, not that the last relay could not be called.
TEST_F(GenericProviderTest, AnAnswerOfTheWrongFormIsTheCauseEvenWhenALaterRelayFails) {
  struct Case {
    std::string arguments;
    std::string problem;
  };
  // One case lacks the field and the other has the wrong type; the two are worded differently to
  // the user.
  const std::vector<Case> cases = {
      {R"({})", R"(the field "answer" was missing)"},
      {R"({"answer": 42})", R"(the field "answer" was not valid: Input should be a valid string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Three bad submits use up the first model's attempts, as the logged warning at the end
    // confirms.
    for (const char* id : {"c1", "c2", "c3"}) {
      const Json calls = Json::array({chat_tool_call(id, "submit_result", c.arguments)});
      standin().script("generic_relay",
                       relay_reply(chat_payload(nullptr, calls, billing(1, 1, 0))));
    }
    // This fourth reply goes to the second model. Each case uses up its four replies, so nothing
    // is left over to answer the next one.
    standin().script("generic_relay", test_support::StandinReply::json(500, {{"error", "down"}}));
    ModelParams params;
    params.response_format = answer_format();
    const std::vector<LlmModel> models = {LlmModel::CLAUDE_SONNET_5_5, LlmModel::GROK_4_3_LOW};
    std::exception_ptr failure;
    try {
      // The gateway is called here rather than the provider, because moving on to the next model
      // and choosing which error to show happen there.
      run(model_gateway(models, "Hi", params));
    } catch (...) {
      failure = std::current_exception();
    }
    // Stops here on a null pointer, before the chain is read.
    ASSERT_TRUE(failure);
    const std::vector<std::string> chain = vilmep::testing::chain_messages(failure);
    ASSERT_GE(chain.size(), 2u);
    EXPECT_EQ(chain[0], "The model's answer did not have the expected form: " + c.problem +
                            " (Answer). Retrying may help.");
    EXPECT_EQ(chain[1], "Failed to call generic proxy") << "the last error stays in the chain";
    // The first model's failure is logged when the gateway moves on, so the reason remains visible
    // in the log as well.
    EXPECT_THAT(log_.lines(), Contains("WARNING LLM call with CLAUDE_SONNET_5_5 failed: Bad "
                                       "submit_result repeated 3 times."));
  }
}

TEST_F(GenericProviderTest, AStalledRelayEndsWithTheTimeOutError) {
  // The reply is held back for 120 seconds against a limit of one, so the call can end in time
  // just by giving up on it.
  standin().script("generic_relay",
                   stalled_reply(chat_payload("late", nullptr, billing(1, 1, 0)), 120s));
  const std::exception_ptr failure =
      failure_of(LlmModel::CLAUDE_SONNET_5_5, with_tools({"not_a_tool"}), 1s);
  EXPECT_TRUE(aio::holds<VilmepTimeoutError>(failure));
  EXPECT_EQ(vilmep::testing::chain_messages(failure)[0], "Generic proxy timed out after 1s");
}

TEST_F(GenericProviderTest, AReplyWithoutAUsageRecordFailsTheCall) {
  Json payload = chat_payload("hello", nullptr, billing(1, 1, 0));
  payload.erase("vilmep_billing");
  // The empty list takes the single-request path and the other one the turn loop; both must insist
  // on the usage record.
  for (const std::vector<std::string>& tools :
       {std::vector<std::string>{}, std::vector<std::string>{"not_a_tool"}}) {
    standin().script("generic_relay", relay_reply(payload));
    const std::exception_ptr failure = failure_of(LlmModel::CLAUDE_SONNET_5_5, with_tools(tools));
    // The chain has this one message: the error is passed on as it is, without the "Failed to call
    // generic proxy" wrapper seen above.
    EXPECT_EQ(vilmep::testing::chain_messages(failure),
              std::vector<std::string>{"the relay reply has no usage record \"vilmep_billing\""});
  }
}

TEST_F(GenericProviderTest, BoostedTurnsSendTheBoostModelWithItsOwnSettings) {
  // Must be set before the call, since the boost is looked up when a turn is sent.
  get_issue().thinking_boost.set(true);
  const Json submit = chat_tool_call("c1", "submit_result", R"({"answer": "42"})");
  standin().script("generic_relay",
                   relay_reply(chat_payload(nullptr, Json::array({submit}), billing(4, 2, 0.5))));

  const ProviderReply reply =
      call(LlmModel::OR_GEMINI_3_5_FLASH_LITE_LOW_FAST, with_tools({}, answer_format()));
  EXPECT_EQ(reply.results, Json::array({{{"answer", "42"}}}));
  EXPECT_EQ(reply.usage, billing(4, 2, 0.5));

  const std::vector<Json> sent = relayed();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["llm_family"], "OPENROUTER");
  // The model name in the request follows the boost too, not just the settings, so it agrees with
  // the model that is really called.
  EXPECT_EQ(sent[0]["llm_model_name"], "OR_GEMINI_3_8_FLASH_MEDIUM");
  Json settings = sent[0]["call_params"];
  // Takes out the keys that belong to the conversation, so what remains can be compared as a whole
  // and an extra setting would show.
  for (const char* key : {"tools", "tool_choice", "messages"})
    settings.erase(key);
  // The first model's service tier does not leak into the boost model's request.
  EXPECT_EQ(settings.dump(), R"({"model":"google/gemini-3.8-flash","reasoning_effort":"medium"})");
}

}  // namespace
}  // namespace vilmep::ai
