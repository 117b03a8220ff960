/*
 * Drives the OpenAI provider's request loop against a scripted relay and checks both the reply it
 * returns and the JSON bodies it sent. A test queues relay payloads with script() in the order the
 * requests will consume them, starts the loop through call() or the gateway, and then reads the
 * recorded requests back through sent(). The fixture's tools really run on the temporary project
 * and session, so a scripted call can change state that the following request has to reflect.
 * Payloads must be queued before the loop starts, because call() returns only when the loop has
 * ended.
 */
#include "vilmep/ai/openai_provider.hpp"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/error.hpp"

#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/ai/openai_tool_calls.hpp"
#include "vilmep/ai/result_checker.hpp"
#include "vilmep/ai/tool_dispatcher.hpp"
#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/error_chain.hpp"
#include "tests/support/model_reply_scripts.hpp"
#include "tests/vilmep/ai/result_test_formats.hpp"

namespace vilmep::ai::openai {
namespace {

using json::Json;
using namespace test_support::model_replies;

// Replies are queued and requests looked up under this same name, so script() and sent() must keep
// sharing it.
constexpr const char* kRelay = "openai_relay";
constexpr const char* kPrompt = "Plan the epic.";
// Satisfies the epic goals format, so submitting it ends a call. Tests compare it after parsing,
// which makes its spacing irrelevant.
const std::string kGoals =
    R"({"slug": "s", "goals": [{"short_desc": "a", "text": "b", "dev_time": 2}]})";
// Compared whole with the input of a follow-up request, so the asterisks, backticks and wording
// must match the provider's text exactly.
const Json kOpenaiReminder = {
    {"role", "user"},
    {"content",
     "You **must** call the `submit_result` tool and return its output to complete your task."}};

// The OpenAI provider against the backend stand-in, with two real tools of its own: view_file
// reads a file of the temporary project, set_effort_estimate sets the goal's thinking boost.
class OpenAIProviderTest : public vilmep::testing::BackendTest {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the note is on disk
  // before a tool reads it. Its trailing newline comes back through view_file, which is why the
  // expected outputs read "first line\n".
  OpenAIProviderTest() {
    sign_in(std::chrono::hours(1));
    std::ofstream(dir_ / "notes.txt") << "first line\n";
    // Both calls prepare state in context_, the same object that call() hands to the provider, so
    // a test can inspect tool_repeat_state there once the loop is over.
    start_tool_call_session(context_);
    start_submit_result_session(context_);
  }

  // Runs the coroutine to its end, so the local ModelCall outlives every use of it. Exceptions
  // from the provider pass straight through to the test.
  ProviderReply call(ModelParams params, LlmModel model = LlmModel::GPT_6_LUNA_LOW) {
    const ModelCall call{.model = model, .prompt = kPrompt, .params = std::move(params)};
    return run(call_openai(call, context_, &tools_));
  }

  // The format decides how a call may end: with it the model has to use submit_result, without it
  // a non-empty text is enough. submit_result is not among the names passed here, since the format
  // itself adds it to the request.
  static ModelParams with_tools(std::vector<std::string> tools, bool with_format = true) {
    ModelParams params;
    params.tools = std::move(tools);
    if (with_format) params.response_format = ai::test_formats::epic_goals_format();
    return params;
  }

  void script(const Json& payload) { standin().script(kRelay, relay_reply(payload)); }

  // The relay requests the stand-in received: {"call_params", "llm_model_name"}.
  std::vector<Json> sent() {
    std::vector<Json> bodies;
    for (const auto& request : standin().requests_for(kRelay))
      bodies.push_back(request.json());
    return bodies;
  }

  // Builds the expected list with the schema function itself, so a comparison checks which names
  // and format were used rather than the text of the schemas. It fits only requests with the epic
  // goals format and no loaded MCP tools.
  static Json tool_list(const std::vector<std::string>& names) {
    return openai_tool_schemas(names, {}, ai::test_formats::epic_goals_format());
  }

  static tools::ToolMapping make_tools() {
    // The path is resolved when the tool runs, against the project root of the current session. A
    // file that cannot be opened yields an empty string, while a missing "filepath" makes at()
    // throw.
    Tool view{"view_file", SyncToolFunction([](const Json& arguments, const RequestContext&) {
                std::ifstream in(get_project_state().project_root /
                                 arguments.at("filepath").get<std::string>());
                std::ostringstream text;
                text << in.rdbuf();
                return text.str();
              })};
    // Writes to the current goal's state, which is how a tool call in one turn can change the
    // model used for the next request.
    Tool effort{"set_effort_estimate",
                SyncToolFunction([](const Json& arguments, const RequestContext&) {
                  get_issue().thinking_boost.set(arguments.at("boost").get<bool>());
                  return std::string("noted");
                })};
    // Loads the MCP tool "read" of server "s" into the request, as the real loader would.
    Tool bind{"bind_mcp_tool",
              AsyncToolFunction([](Json, RequestContext& context) -> aio::Awaitable<std::string> {
                // The alias goes into the session's registry as well as the request's bridge,
                // because a loaded alias stops being available once the registry no longer has it.
                get_state().mcp_tool_registry = json::parse(
                    R"({"mcp__s__read": {"server_name": "s", "tool_name": "read",
                                         "description": "Reads."}})");
                context.loaded_mcp_bridge = json::parse(
                    R"({"mcp__s__read": {"description": "Reads.", "parameters": {"type": "object"},
                                         "server_name": "s", "tool_name": "read"}})");
                co_return "loaded";
              })};
    // Only these three names can run. Enabling another one, such as fetch_url, gives a tool that
    // is allowed but has no implementation.
    return tools::ToolMapping({view, effort, bind});
  }

  RequestContext context_;
  // call() passes the address of this mapping, so it has to live as long as the fixture.
  tools::ToolMapping tools_ = make_tools();
};

// Two requests are expected: the first carries the prompt, the second only the tool's output,
// linked to the first reply by its id.
TEST_F(OpenAIProviderTest, AToolRunsThenTheFinalAnswerEndsTheCall) {
  script(responses_payload(
      "resp_1", {responses_function_call("c1", "view_file", R"({"filepath": "notes.txt"})")},
      billing(100, 20, 0.25)));
  script(responses_payload("resp_2", {responses_function_call("c2", "submit_result", kGoals)},
                           billing(150, 30, 0.5)));

  const ProviderReply reply = call(with_tools({"view_file"}));

  EXPECT_EQ(reply.results, Json::array({json::parse(kGoals)}));
  // Usage is summed over both replies: 100 + 150 input tokens, 20 + 30 output tokens and a cost of
  // 0.25 + 0.5.
  EXPECT_EQ(reply.usage, (Json{{"input_tokens", 250}, {"output_tokens", 50}, {"cost", 0.75}}));
  EXPECT_EQ(session().usage.input_tokens, 250);  // counted by the relay, not again here
  const std::vector<Json> bodies = sent();
  ASSERT_EQ(bodies.size(), 2u);
  const Json first = {{"model", "gpt-6-luna"},
                      {"reasoning", {{"effort", "low"}}},
                      {"tools", tool_list({"view_file"})},
                      {"tool_choice", "auto"},
                      {"input", {{{"role", "user"}, {"content", kPrompt}}}}};
  EXPECT_EQ(bodies[0], (Json{{"call_params", first}, {"llm_model_name", "GPT_6_LUNA_LOW"}}));
  // Everything except the input is repeated in the second request. The prompt is not sent again,
  // because previous_response_id already refers to the turn that holds it.
  Json second = first;
  second["input"] = {
      {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "first line\n"}}};
  second["previous_response_id"] = "resp_1";
  EXPECT_EQ(bodies[1], (Json{{"call_params", second}, {"llm_model_name", "GPT_6_LUNA_LOW"}}));
}

// With nothing to call, the first reply is final, even when its text is empty. An absent and an
// empty tool list must give the same body, with neither a "tools" nor a "tool_choice" key.
TEST_F(OpenAIProviderTest, ARequestWithoutToolsOrFormatIsOnePlainRequest) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::string>> tools;
    std::string text;
  };
  const std::vector<Case> cases{
      {"no tool list", std::nullopt, "All good."},
      {"an empty tool list", std::vector<std::string>{}, ""},
  };
  for (const Case& c : cases) {
    // sent() would otherwise also return the request of the previous case and break the comparison
    // with a single body.
    standin().clear_requests();
    const Json billing_record = billing(7, 3, 0.5);
    script(responses_payload("resp_1", {responses_message(c.text)}, billing_record));
    ModelParams params;
    params.tools = c.tools;
    // Messages given in the parameters come before the prompt in the input.
    params.messages = Json::array({{{"role", "system"}, {"content", "Be brief."}}});
    const ProviderReply reply = call(params);
    EXPECT_EQ(reply.results, Json::array({c.text})) << c.what;
    EXPECT_EQ(reply.usage, billing_record) << c.what;
    const Json expected = {{"model", "gpt-6-luna"},
                           {"reasoning", {{"effort", "low"}}},
                           {"input",
                            {{{"role", "system"}, {"content", "Be brief."}},
                             {{"role", "user"}, {"content", kPrompt}}}}};
    EXPECT_EQ(sent(), std::vector<Json>(
                          {Json{{"call_params", expected}, {"llm_model_name", "GPT_6_LUNA_LOW"}}}))
        << c.what;
  }
}

// The same kind of reply is judged in two ways: as a possible answer without a format, and as an
// invalid turn with one.
TEST_F(OpenAIProviderTest, TextRepliesEndTheCallOnlyWhereTextIsTheAnswer) {
  // Without a format a non-empty text is the answer; an empty one gets the reminder.
  script(responses_payload("resp_1", {responses_message("")}, billing(1, 1, 0.0)));
  script(responses_payload("resp_2", {responses_message("Done.")}, billing(1, 1, 0.0)));
  const ProviderReply text = call(with_tools({"view_file"}, /*with_format=*/false));
  EXPECT_EQ(text.results, Json::array({"Done."}));
  std::vector<Json> bodies = sent();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1]["call_params"]["input"], Json::array({kOpenaiReminder}));

  // With a format three text replies in a row end the attempt after exactly three requests.
  standin().clear_requests();
  // Four replies are queued although only three may be used, so a loop that went on too long would
  // find a reply and show up in the request count.
  for (const char* id : {"resp_1", "resp_2", "resp_3", "resp_4"}) {
    script(responses_payload(id, {responses_message("Here is my plan.")}, billing(1, 1, 0.0)));
  }
  try {
    call(with_tools({"view_file"}));
    // Reached only if the call returns normally, which would otherwise let the test pass without
    // checking the error.
    ADD_FAILURE() << "three text replies must end the attempt";
  } catch (const VilmepInvalidResponseError& error) {
    EXPECT_EQ(std::string(error.what()), "LLM made 3 consecutive invalid responses");
  }
  bodies = sent();
  ASSERT_EQ(bodies.size(), 3u);
  // The third request answers the second reply, so it carries just the reminder and names resp_2.
  // No request follows the third invalid reply.
  EXPECT_EQ(bodies[2]["call_params"]["input"], Json::array({kOpenaiReminder}));
  EXPECT_EQ(bodies[2]["call_params"]["previous_response_id"], "resp_2");
}

// The count goes 1, 2 for r1 and r2, back to 0 at r3's tool call, then 1, 2 for r4 and r5, so r6
// can still deliver the answer. Without the reset, r4 would be the third invalid reply and end the
// attempt.
TEST_F(OpenAIProviderTest, ARepliedToolCallStartsTheInvalidCountAgain) {
  const Json text = responses_message("Thinking.");
  script(responses_payload("r1", {text}, billing(1, 1, 0.0)));
  script(responses_payload("r2", {text}, billing(1, 1, 0.0)));
  script(responses_payload(
      "r3", {responses_function_call("c1", "view_file", R"({"filepath": "notes.txt"})")},
      billing(1, 1, 0.0)));
  script(responses_payload("r4", {text}, billing(1, 1, 0.0)));
  script(responses_payload("r5", {text}, billing(1, 1, 0.0)));
  script(responses_payload("r6", {responses_function_call("c2", "submit_result", kGoals)},
                           billing(1, 1, 0.0)));
  EXPECT_EQ(call(with_tools({"view_file"})).results, Json::array({json::parse(kGoals)}));
  EXPECT_EQ(sent().size(), 6u);
}

// One reply holds three calls that fail for different reasons: broken JSON, a name that is not
// enabled, and an enabled name with no tool behind it. Each gets its own output, in call order,
// within a single follow-up request, and the loop goes on.
TEST_F(OpenAIProviderTest, BadCallsAreAnsweredWithTextsAndRunNothing) {
  // The broken argument text is 13 bytes long, so the parser misses its value at byte 13, right
  // where the text ends.
  script(responses_payload("resp_1",
                           {responses_function_call("c1", "view_file", "{\"filepath\": "),
                            responses_function_call("c2", "save_file", R"({"filepath": "x"})"),
                            responses_function_call("c3", "fetch_url", R"({"url": "x"})")},
                           billing(1, 1, 0.0)));
  script(responses_payload("resp_2", {responses_function_call("c4", "submit_result", kGoals)},
                           billing(1, 1, 0.0)));
  EXPECT_EQ(call(with_tools({"view_file", "fetch_url"})).results,
            Json::array({json::parse(kGoals)}));
  const std::vector<Json> bodies = sent();
  ASSERT_EQ(bodies.size(), 2u);
  auto answer = [](const char* id, const std::string& text) {
    return Json{{"type", "function_call_output"}, {"call_id", id}, {"output", text}};
  };
  EXPECT_EQ(
      bodies[1]["call_params"]["input"],
      Json::array({answer("c1",
                          "ERROR decoding arguments for view_file: invalid JSON: expected a value "
                          "at byte 13"),
                   answer("c2",
                          "ERROR: Tool 'save_file' is disabled. Available tools: ['view_file', "
                          "'fetch_url']"),
                   answer("c3", "ERROR - no tool for fetch_url")}));
  EXPECT_EQ(context_.tool_repeat_state->count, 0);  // no tool reached the dispatcher
}

// Without a response id there is nothing to link to, so the next request must rebuild the
// conversation itself: the prompt, the function call exactly as received, then its output. The
// accompanying text message is left out.
TEST_F(OpenAIProviderTest, AReplyWithoutIdResendsTheHistoryWithItsCalls) {
  const Json view = responses_function_call("c1", "view_file", R"({"filepath": "notes.txt"})");
  script(responses_payload(std::nullopt, {responses_message("Let me look."), view},
                           billing(1, 1, 0.0)));
  script(responses_payload("resp_2", {responses_function_call("c2", "submit_result", kGoals)},
                           billing(1, 1, 0.0)));
  call(with_tools({"view_file"}));
  const std::vector<Json> bodies = sent();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_FALSE(bodies[1]["call_params"].contains("previous_response_id"));
  EXPECT_EQ(
      bodies[1]["call_params"]["input"],
      Json::array(
          {{{"role", "user"}, {"content", kPrompt}},
           view,
           {{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "first line\n"}}}));
}

TEST_F(OpenAIProviderTest, TheBoostModelServesLaterRequestsWhileTheGoalAsksForIt) {
  // The boost is on before the first request, yet that request is still expected to use the model
  // the caller chose. The boost counts only from the second request on.
  get_issue().thinking_boost.set(true);
  script(responses_payload(
      "r1", {responses_function_call("c1", "set_effort_estimate", R"({"boost": true})")},
      billing(1, 1, 0.0)));
  script(responses_payload(
      "r2", {responses_function_call("c2", "set_effort_estimate", R"({"boost": false})")},
      billing(1, 1, 0.0)));
  script(responses_payload("r3", {responses_function_call("c3", "submit_result", kGoals)},
                           billing(1, 1, 0.0)));
  call(with_tools({"set_effort_estimate"}));
  const std::vector<Json> bodies = sent();
  ASSERT_EQ(bodies.size(), 3u);
  struct Sent {
    std::string model;
    Json effort;
    std::string name;
  };
  // The second request is boosted because r1 left the flag on; r2 then clears it, so the third
  // falls back to the caller's model. Model, effort and reported name have to change together.
  const std::vector<Sent> expected{{"gpt-6-luna", "low", "GPT_6_LUNA_LOW"},
                                   {"gpt-6.1-sol", "medium", "GPT_6_1_SOL_MEDIUM"},
                                   {"gpt-6-luna", "low", "GPT_6_LUNA_LOW"}};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    EXPECT_EQ(bodies[i]["call_params"]["model"], expected[i].model) << i;
    EXPECT_EQ(bodies[i]["call_params"]["reasoning"]["effort"], expected[i].effort) << i;
    EXPECT_EQ(bodies[i]["llm_model_name"], expected[i].name) << i;
  }
}

// The first turn succeeds so that the refusal hits a request inside the loop. The provider wraps
// the error in its own message, and the HTTP status must still be found underneath.
TEST_F(OpenAIProviderTest, APaymentRefusalInTheLoopKeepsTheStatusInTheChain) {
  script(responses_payload(
      "resp_1", {responses_function_call("c1", "view_file", R"({"filepath": "notes.txt"})")},
      billing(1, 1, 0.0)));
  standin().script(kRelay, payment_refused());
  // Keeps the exception alive after the handler, so that its nested causes can be walked twice
  // below.
  std::exception_ptr failure;
  try {
    call(with_tools({"view_file"}));
  } catch (...) {
    failure = std::current_exception();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(vilmep::testing::chain_messages(failure).front(), "Failed to call OpenAI proxy");
  const std::optional<http::StatusError> status =
      vilmep::testing::find_in_chain<http::StatusError>(failure);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status(), 402);
  // One request for the tool turn and one that was refused: a 402 is not tried again.
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(OpenAIProviderTest, AnMcpToolLoadedInATurnIsOfferedFromTheNextRequestOn) {
  script(responses_payload("r1", {responses_function_call("c1", "bind_mcp_tool", "{}")},
                           billing(1, 1, 0.0)));
  script(responses_payload("r2", {responses_function_call("c2", "submit_result", kGoals)},
                           billing(1, 1, 0.0)));
  // Starts with an empty bridge, so the alias can only come from the tool call in the first reply.
  context_.loaded_mcp_bridge = Json::object();
  call(with_tools({"bind_mcp_tool"}));
  const std::vector<Json> bodies = sent();
  ASSERT_EQ(bodies.size(), 2u);
  auto names = [](const Json& body) {
    std::vector<std::string> out;
    for (const Json& tool : body["call_params"]["tools"])
      out.push_back(tool["name"]);
    return out;
  };
  // The alias was never in the list given to call(). It is absent from the first request, since
  // the tool runs only after that reply, and then joins at the end of the second one's list.
  EXPECT_EQ(names(bodies[0]), (std::vector<std::string>{"submit_result", "bind_mcp_tool"}));
  EXPECT_EQ(names(bodies[1]),
            (std::vector<std::string>{"submit_result", "bind_mcp_tool", "mcp__s__read"}));
}

// Goes through the public entry point with no tool list, only a format. The request must still
// offer submit_result, and the gateway returns the results without the usage.
TEST_F(OpenAIProviderTest, TheGatewaySendsOpenAIModelsHere) {
  script(responses_payload("resp_1", {responses_function_call("c1", "submit_result", kGoals)},
                           billing(3, 4, 0.5)));
  ModelParams params;
  params.response_format = ai::test_formats::epic_goals_format();
  const std::vector<LlmModel> models{LlmModel::GPT_6_LUNA_LOW};
  EXPECT_EQ(run(model_gateway(models, kPrompt, params)), Json::array({json::parse(kGoals)}));
  const std::vector<Json> bodies = sent();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["call_params"]["tools"], tool_list({}));
}

}  // namespace
}  // namespace vilmep::ai::openai
