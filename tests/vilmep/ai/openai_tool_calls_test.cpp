/*
 * Checks how the function calls of one model reply become tool outputs, a final answer or an
 * exception, and how the tool list of a request is put together. Tests that dispatch build a reply
 * from small JSON helpers, run it to the end through the fixture's dispatch(), and compare the
 * outputs, log lines and recorded tool runs. The counters for rejected answers and repeated calls
 * live in the fixture's context_, so successive dispatches in a test build on each other until the
 * session is started again.
 */
#include "vilmep/ai/openai_tool_calls.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/loop.hpp"

#include "vilmep/ai/openai_reply_error.hpp"
#include "vilmep/ai/result_checker.hpp"
#include "vilmep/ai/result_schema.hpp"
#include "vilmep/ai/tool_dispatcher.hpp"
#include "vilmep/ai/tools/registry.hpp"
#include "vilmep/exceptions.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/ai/result_test_formats.hpp"

namespace vilmep::ai::openai {
namespace {

using json::Json;

// The arguments are JSON text inside a string, not an object, so a test can pass text that does
// not parse.
Json call(const std::string& name, const std::string& arguments, const std::string& call_id) {
  return {
      {"type", "function_call"}, {"name", name}, {"arguments", arguments}, {"call_id", call_id}};
}

// Outputs are compared whole with this shape, so an extra or missing key in the dispatcher's
// answer fails the test.
Json output(const std::string& call_id, const std::string& text) {
  return {{"type", "function_call_output"}, {"call_id", call_id}, {"output", text}};
}

Json reply(std::vector<Json> calls) {
  return {{"id", "resp_1"}, {"output", std::move(calls)}};
}

const std::string kToolCallGoals =
    R"({"slug": "s", "goals": [{"short_desc": "a", "text": "b", "dev_time": 2}]})";

// Dispatch through a tool table holding a recording view_file and a start_goal that ends the
// chat, with the request's invalid-answer counter and repeat record fresh.
class OpenAIToolCallsTest : public ::testing::Test {
 protected:
  OpenAIToolCallsTest() : session_(dir_.path()) {
    start_tool_call_session(context_);
    start_submit_result_session(context_);
  }

  // Passing no format leaves submit_result without its special meaning. The enabled names are
  // separate from the tool table, so a test can enable a name that has no tool.
  ToolCallsResult dispatch(const Json& response, std::vector<std::string> enabled,
                           bool with_format = true) {
    ToolCallOptions options;
    options.response_format = with_format ? ai::test_formats::epic_goals_format() : nullptr;
    options.tool_mapping = &tools_;
    return aio::run(invoke_tool_calls(response, std::move(enabled), options, context_));
  }

  tools::ToolMapping make_tools() {
    // The lambda shares ownership of the record through a copy of the pointer instead of holding
    // the fixture. Tests must therefore clear the vector in place; assigning a new one to runs_
    // would cut the tool off from it.
    auto runs = runs_;
    Tool view{"view_file", SyncToolFunction([runs](const Json& arguments, const RequestContext&) {
                runs->push_back(arguments);
                return "contents of " + arguments.value("filepath", std::string("?"));
              })};
    // The co_return after the throw makes this lambda a coroutine; without it the exception would
    // leave the plain call instead of the awaited result.
    Tool start_goal{"start_goal",
                    AsyncToolFunction([](Json, RequestContext&) -> aio::Awaitable<std::string> {
                      throw VilmepAbortChat("goal launched");
                      co_return "";
                    })};
    return tools::ToolMapping({view, start_goal});
  }

  // Declared before session_, which is built from its path.
  vilmep::testing::TempDir dir_;
  vilmep::testing::SessionFixture session_;
  vilmep::testing::LogCapture log_;
  RequestContext context_;
  // Must stay above tools_, because make_tools() copies this pointer while the members are being
  // initialised.
  std::shared_ptr<std::vector<Json>> runs_ = std::make_shared<std::vector<Json>>();
  tools::ToolMapping tools_ = make_tools();
};

// Without a format, submit_result is dropped like an unknown name, and so is an MCP name that has
// no entry supplied for it.
TEST_F(OpenAIToolCallsTest, ToolListOrder) {
  EXPECT_EQ(openai_tool_schemas({"mcp__a", "submit_result", "unknown"}, {}, nullptr),
            Json::array());
  const Json mcp_entry = {{"type", "function"}, {"name", "mcp__a"}};
  // list_folder is enabled before view_file but comes out after it, so the order of the list is
  // not the caller's. submit_result leads, MCP entries close the list, and the unknown name
  // vanishes without an error.
  const Json tools = openai_tool_schemas({"list_folder", "mcp__a", "view_file", "unknown"},
                                         {mcp_entry}, ai::test_formats::epic_goals_format());
  std::vector<std::string> names;
  for (const Json& entry : tools)
    names.push_back(entry.at("name"));
  EXPECT_EQ(names,
            (std::vector<std::string>{"submit_result", "view_file", "list_folder", "mcp__a"}));
  EXPECT_EQ(tools[0], result_schema(*ai::test_formats::epic_goals_format(), LlmFamily::OPENAI));
  EXPECT_EQ(tools[3], mcp_entry);
  const Json& catalogue = tools::OPENAI_TOOL_SCHEMAS();
  const auto view = std::find_if(catalogue.begin(), catalogue.end(),
                                 [](const Json& entry) { return entry["name"] == "view_file"; });
  ASSERT_NE(view, catalogue.end());
  // The built-in entry is passed on from the catalogue unchanged.
  EXPECT_EQ(tools[1], *view);
}

// Each case sends a single call and expects exactly one output, whatever goes wrong, because the
// model needs an answer for its call id.
TEST_F(OpenAIToolCallsTest, EveryCallIsAnsweredWithTheToolOutputOrATextForTheModel) {
  const std::vector<std::string> enabled{"view_file", "fetch_url", "mcp__gone"};
  const std::string names = "['view_file', 'fetch_url', 'mcp__gone']";
  const std::string decode_error = "invalid JSON: expected a value at byte 13";
  // The argument text is 100 opening brackets, refused at byte 64 for its depth, long before the
  // missing closing brackets could matter.
  const std::string too_deep = "invalid JSON: nesting too deep at byte 64";
  struct Case {
    const char* what;
    Json call;
    std::string answer;
    // Holds the complete expected log, level included; an empty list means the case must log
    // nothing.
    std::vector<std::string> log;
    std::size_t runs = 0;
  };
  // The cases also fix the order of the checks: arguments are decoded before the name is looked
  // up, so broken arguments for the disabled save_file give the decoding error. Missing arguments
  // act as an empty object, and a missing call id is answered with an empty one.
  const std::vector<Case> cases{
      {"a built-in tool",
       call("view_file", R"({"filepath": "a.txt"})", "c1"),
       "contents of a.txt",
       {},
       1},
      {"no arguments and no call id",
       {{"type", "function_call"}, {"name", "view_file"}},
       "contents of ?",
       {},
       1},
      {"a disabled tool",
       call("save_file", R"({"filepath": "a.txt"})", "c3"),
       "ERROR: Tool 'save_file' is disabled. Available tools: " + names,
       {"WARNING LLM attempted to call disabled tool: 'save_file'. Enabled tools: " + names}},
      {"no name",
       {{"type", "function_call"}, {"arguments", "{}"}, {"call_id", "c4"}},
       "ERROR: Tool '' is disabled. Available tools: " + names,
       {"WARNING LLM attempted to call disabled tool: ''. Enabled tools: " + names}},
      {"undecodable arguments of a disabled tool",
       call("save_file", "{\"filepath\": ", "c5"),
       "ERROR decoding arguments for save_file: " + decode_error,
       {"ERROR Error decoding JSON arguments for save_file: " + decode_error}},
      {"arguments nested too deep",
       call("view_file", std::string(100, '['), "c6"),
       "ERROR decoding arguments for view_file: " + too_deep,
       {"ERROR Error decoding JSON arguments for view_file: " + too_deep}},
      {"an enabled name without a tool",
       call("fetch_url", R"({"url": "x"})", "c7"),
       "ERROR - no tool for fetch_url",
       {"ERROR No tool registered for 'fetch_url'"}},
      {"an MCP alias no longer loaded",
       call("mcp__gone", "{}", "c8"),
       "ERROR: MCP tool 'mcp__gone' is no longer available. Load it again before invocation.",
       {}},
  };
  for (const Case& c : cases) {
    log_.clear();
    runs_->clear();
    // Starts the repeat record afresh, so that calls of earlier cases cannot count towards the
    // limit in this one.
    start_tool_call_session(context_);
    const ToolCallsResult result = dispatch(reply({c.call}), enabled);
    EXPECT_EQ(result.outputs, Json::array({output(c.call.value("call_id", ""), c.answer)}))
        << c.what;
    EXPECT_TRUE(result.final_answer.is_null()) << c.what;
    EXPECT_EQ(log_.lines(), c.log) << c.what;
    EXPECT_EQ(runs_->size(), c.runs) << c.what;
  }
  // A reply with no output, or with items that are not function calls, is valid and gives no
  // outputs.
  EXPECT_EQ(dispatch(Json::object(), enabled).outputs, Json::array());
  EXPECT_EQ(dispatch(reply({{{"type", "message"}}}), enabled).outputs, Json::array());
}

TEST_F(OpenAIToolCallsTest, AnAcceptedFinalAnswerEndsTheDispatchAtOnce) {
  const Json view = call("view_file", R"({"filepath": "a.txt"})", "c1");
  const Json submit = call("submit_result", kToolCallGoals, "c2");

  // The answer comes first, so the view_file call behind it is neither run nor answered.
  ToolCallsResult first = dispatch(reply({submit, view}), {"view_file"});
  EXPECT_EQ(first.outputs, Json::array());
  EXPECT_EQ(first.final_answer, json::parse(kToolCallGoals));
  EXPECT_TRUE(runs_->empty());

  // In the other order the tool has already run, and its output is returned along with the final
  // answer.
  ToolCallsResult last = dispatch(reply({view, submit}), {"view_file"});
  EXPECT_EQ(last.outputs, Json::array({output("c1", "contents of a.txt")}));
  EXPECT_EQ(last.final_answer, json::parse(kToolCallGoals));
  EXPECT_EQ(runs_->size(), 1u);
}

// The count lives in context_ and spans three dispatches: the first two rejections are tolerated,
// the third throws. The successful view_file call in between does not reset it, and a rejected
// answer does not stop the calls after it.
TEST_F(OpenAIToolCallsTest, ARejectedFinalAnswerIsCorrectedAndTheThirdEndsTheAttempt) {
  const Json bad = call("submit_result", R"({"slug": "s"})", "c1");
  const Json view = call("view_file", R"({"filepath": "b.txt"})", "c2");
  const ToolCallsResult result = dispatch(reply({bad, view}), {"view_file"});
  ASSERT_EQ(result.outputs.size(), 2u);
  const std::string corrective = result.outputs[0]["output"];
  EXPECT_TRUE(
      corrective.starts_with("\nERROR: Bad call to submit_result. Try again to complete the task."))
      << corrective;
  EXPECT_EQ(result.outputs[1], output("c2", "contents of b.txt"));
  EXPECT_TRUE(result.final_answer.is_null());

  dispatch(reply({bad}), {"view_file"});
  EXPECT_THROW(dispatch(reply({bad}), {"view_file"}), VilmepSubmitResultError);
}

// Even a well-formed answer is refused here: the name gets the usual text for disabled tools and
// no final answer is set.
TEST_F(OpenAIToolCallsTest, WithoutAFormatSubmitResultIsAnOrdinaryName) {
  const ToolCallsResult result = dispatch(reply({call("submit_result", kToolCallGoals, "c1")}),
                                          {"view_file"}, /*with_format=*/false);
  EXPECT_EQ(result.outputs[0]["output"],
            "ERROR: Tool 'submit_result' is disabled. Available tools: ['view_file']");
  EXPECT_TRUE(result.final_answer.is_null());
}

TEST_F(OpenAIToolCallsTest, ToolFailuresBecomeTextButRepeatsAndChatAbortsEndTheDispatch) {
  // A bare 5 is valid JSON, so it passes decoding and fails only in the execution step, which
  // gives a different text from a decoding error.
  const ToolCallsResult number = dispatch(reply({call("view_file", "5", "c1")}), {"view_file"});
  EXPECT_TRUE(
      number.outputs[0]["output"].get<std::string>().starts_with("ERROR executing view_file: "))
      << number.outputs[0];
  EXPECT_EQ(log_.lines().size(), 1u);
  EXPECT_TRUE(log_.lines()[0].starts_with("ERROR Error invoking tool 'view_file': "))
      << log_.lines()[0];

  // This exception has to leave the dispatch, unlike the failure above, which is turned into text
  // for the model.
  EXPECT_THROW(dispatch(reply({call("start_goal", "{}", "c1")}), {"start_goal"}), VilmepAbortChat);

  // Clears the repeat record, so only the four identical calls below count towards the limit.
  start_tool_call_session(context_);
  const Json same = call("view_file", R"({"filepath": "a.txt"})", "c1");
  EXPECT_THROW(dispatch(reply({same, same, same, same}), {"view_file"}), VilmepToolCallRepeatError);
  // The record is not cleared in this test, so one run is the total for the call with 5 and the
  // four identical calls together.
  EXPECT_EQ(runs_->size(), 1u);
}

TEST_F(OpenAIToolCallsTest, LoadedMcpAliasesAreCheckedBeforeEveryCall) {
  // Availability depends on two places, the session's registry and the request's bridge, so both
  // are filled for the same alias.
  session_.store.mcp_tool_registry = json::parse(
      R"({"mcp__s__read": {"server_name": "s", "tool_name": "read", "description": ""}})");
  context_.loaded_mcp_bridge = json::parse(
      R"({"mcp__s__read": {"description": "d", "parameters": {"type": "object"},
                           "server_name": "s", "tool_name": "read"}})");
  EXPECT_TRUE(is_loaded_mcp_tool_available("mcp__s__read", context_));
  EXPECT_FALSE(is_loaded_mcp_tool_available("mcp__s__other", context_));

  // Still loaded and registered: the call goes to the bridge, which refuses the missing rationale.
  const Json mcp_call = call("mcp__s__read", R"({"arguments": {}})", "c1");
  EXPECT_EQ(dispatch(reply({mcp_call}), {"mcp__s__read"}).outputs[0]["output"],
            "ERROR executing mcp__s__read: MCP tool call requires a string model rationale.");

  // Only the registry is emptied and the bridge still holds the alias, yet the same call is now
  // turned away before it reaches the bridge.
  session_.store.mcp_tool_registry = Json::object();
  EXPECT_FALSE(is_loaded_mcp_tool_available("mcp__s__read", context_));
  EXPECT_EQ(dispatch(reply({mcp_call}), {"mcp__s__read"}).outputs[0]["output"],
            "ERROR: MCP tool 'mcp__s__read' is no longer available. Load it again before "
            "invocation.");
}

// Covers an output that is not a list, an item that is not an object, and arguments given as an
// object instead of text. Such shapes throw, whereas argument text that merely fails to parse is
// answered to the model.
TEST_F(OpenAIToolCallsTest, MalformedRepliesAreErrors) {
  const std::vector<Json> replies{
      {{"output", "x"}},
      {{"output", {"x"}}},
      {{"output",
        {{{"type", "function_call"}, {"name", "view_file"}, {"arguments", Json::object()}}}}},
  };
  for (const Json& bad : replies) {
    EXPECT_THROW(dispatch(bad, {"view_file"}), OpenAIReplyError) << bad.dump();
  }
}

}  // namespace
}  // namespace vilmep::ai::openai
