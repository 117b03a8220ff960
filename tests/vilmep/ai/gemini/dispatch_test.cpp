// The function calls of one Gemini reply: run in order, every handled call answered once, the
// final answer checked first, refused and unknown names never run.
#include "vilmep/ai/gemini/dispatch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/loop.hpp"

#include "vilmep/ai/result_checker.hpp"
#include "vilmep/ai/tool_dispatcher.hpp"
#include "vilmep/exceptions.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::ai::gemini {
namespace {

using json::Json;

// One function call part as the model sends it. The key is functionCall here, whereas the answers
// built below use function_response.
Json call(const char* name, Json args) {
  return Json{{"functionCall", {{"name", name}, {"args", std::move(args)}}}};
}

// Wraps the parts in a reply with a single candidate.
Json dispatch_reply(Json parts) {
  return Json{
      {"candidates", Json::array({Json{{"content", {{"role", "model"}, {"parts", parts}}}}})}};
}

// The answer to a call that was refused or failed; the text goes under error, where a successful
// call has output.
Json error(const std::string& name, const std::string& text) {
  return Json{{"function_response", {{"name", name}, {"response", {{"error", text}}}}}};
}

Json output(const std::string& name, const std::string& text) {
  return Json{{"function_response", {{"name", name}, {"response", {{"output", text}}}}}};
}

schema::RecordPtr dispatch_answer_format() {
  return schema::make_record("Answer", {{"summary", schema::Type::string(), "The answer."}});
}

class GeminiDispatchTest : public ::testing::Test {
 protected:
  // Both sessions must be started on the context before a dispatch. The tests later read the
  // repeat state and the submit_result state from that same context.
  GeminiDispatchTest() : session_(dir_.path(), &app_) {
    start_tool_call_session(context_);
    start_submit_result_session(context_);
  }

  ToolCallOutcome dispatch(const Json& parts, std::vector<std::string> enabled,
                           schema::RecordPtr format = nullptr) {
    // Each dispatch runs under read-only MCP access and on the one context_, so its state carries
    // over between dispatches within a test.
    return aio::run(invoke_tool_calls(dispatch_reply(parts), std::move(enabled), std::move(format),
                                      MCPAccessPolicy::READ_ONLY, context_));
  }

  // The order of these members matters: session_ is built from the directory's path and a pointer
  // to app_, so both must be constructed before it and destroyed after it.
  testing::TempDir dir_;
  testing::FakeTerminalApp app_;
  testing::SessionFixture session_;
  RequestContext context_;
};

TEST_F(GeminiDispatchTest, EachCallIsAnsweredInOrderAndOnlyEnabledRegisteredToolsRun) {
  testing::LogCapture log;
  // The text part is no call. It must show up in model_parts with its signature but must not get
  // an answer.
  const Json parts = Json::array({
      Json{{"text", "Let me look."}, {"thought_signature", "c2ln"}},
      call("view_file", {{"filepath", "a.py"}}),
      call("ghost", Json::object()),
      call("submit_result", {{"summary", "ran"}}),
      call("mcp__x", {{"rationale", "Read it"}}),
  });
  // No format is passed, so submit_result is an ordinary enabled tool here: it runs, returns its
  // arguments as output and does not end the reply.
  const std::vector<std::string> enabled{"ghost", "submit_result", "mcp__x"};
  ToolCallOutcome out = dispatch(parts, enabled);

  EXPECT_EQ(out.model_parts, parts);
  EXPECT_FALSE(out.final_answer);
  // Four calls give four answers in call order. Being enabled is checked before being registered:
  // view_file is stopped at the first check, while ghost passes it and fails at the lookup. The
  // mcp__x call gets past both and fails on its missing arguments object, which becomes an answer
  // instead of an exception.
  EXPECT_EQ(out.tool_responses,
            (Json::array({
                error("view_file",
                      "Tool 'view_file' is disabled. Available tools: ['ghost', 'submit_result', "
                      "'mcp__x']"),
                error("ghost", "Tool ghost not found."),
                output("submit_result", "{\n  \"summary\": \"ran\"\n}"),
                error("mcp__x",
                      "Error executing tool mcp__x: MCP tool arguments must contain an arguments "
                      "object."),
            })));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "WARNING LLM attempted to call disabled tool: 'view_file'.",
                "ERROR Tool 'ghost' not found in tool_mapping.",
                "INFO [TOOL] submit_reult({'summary': 'ran'})",
                "ERROR Error executing tool 'mcp__x': MCP tool arguments must contain an "
                "arguments object.",
            }));
}

TEST_F(GeminiDispatchTest, AnAcceptedFinalAnswerStopsTheReplyAndARejectedOneIsCorrected) {
  // A wrongly typed answer, a disabled tool, a valid answer and one more wrong answer. The third
  // call ends the reply, so the fourth is never looked at.
  const Json parts = Json::array({
      call("submit_result", {{"summary", 5}}),
      call("view_file", {{"filepath", "a.py"}}),
      call("submit_result", {{"summary", "done"}}),
      call("submit_result", {{"summary", 7}}),
  });
  // The enabled list is empty, yet submit_result is handled, because giving a format is enough to
  // accept it.
  ToolCallOutcome out = dispatch(parts, {}, dispatch_answer_format());

  ASSERT_TRUE(out.final_answer);
  EXPECT_EQ(*out.final_answer, (Json{{"summary", "done"}}));
  // Only the rejected answer and the disabled tool are answered. The accepted final answer gets no
  // response, as it ends the reply.
  ASSERT_EQ(out.tool_responses.size(), 2u);
  const std::string corrective =
      out.tool_responses[0]["function_response"]["response"]["error"].get<std::string>();
  EXPECT_TRUE(
      corrective.starts_with("\nERROR: Bad call to submit_result. Try again to complete the task."))
      << corrective;
  EXPECT_EQ(out.tool_responses[1],
            error("view_file", "Tool 'view_file' is disabled. Available tools: []"));
  // Stays at 1 although the reply holds three submit_result calls.
  EXPECT_EQ(context_.submit_result_state->count, 1);
}

TEST_F(GeminiDispatchTest, RepliesWithoutCallsAnswerNothing) {
  // A reply without candidates yields an empty array of parts, not null and not an error.
  EXPECT_EQ(aio::run(invoke_tool_calls(Json{{"candidates", Json::array()}}, {}, nullptr,
                                       MCPAccessPolicy::READ_ONLY, context_))
                .model_parts,
            Json::array());
  const Json text = Json::array({Json{{"text", "Hello"}}});
  // A format is set, but a plain text reply is not turned into a final answer; the caller sees
  // that none was given.
  ToolCallOutcome out = dispatch(text, {"submit_result"}, dispatch_answer_format());
  EXPECT_EQ(out.model_parts, text);
  EXPECT_EQ(out.tool_responses, Json::array());
  EXPECT_FALSE(out.final_answer);
}

TEST_F(GeminiDispatchTest, ARegisteredToolThatIsNotEnabledDoesNotRun) {
  testing::LogCapture log;
  // The first test shows that submit_result is registered. Here it is neither enabled nor backed
  // by a format, so it must be refused before it runs.
  ToolCallOutcome out =
      dispatch(Json::array({call("submit_result", {{"summary", "x"}})}), {"ghost"});
  EXPECT_EQ(out.tool_responses,
            Json::array({error("submit_result",
                               "Tool 'submit_result' is disabled. Available tools: ['ghost']")}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARNING LLM attempted to call disabled tool: 'submit_result'."});
  // A refused call does not count towards the repeat limit, so the state still equals a fresh one.
  EXPECT_EQ(context_.tool_repeat_state, ToolRepeatState{});
}

TEST_F(GeminiDispatchTest, TheRepeatLimitLeavesTheDispatch) {
  const Json same = call("submit_result", {{"summary", "x"}});
  // Other failures become answers to the model, but hitting the repeat limit has to escape as an
  // exception. Four identical calls in one reply are enough to reach it.
  EXPECT_THROW(dispatch(Json::array({same, same, same, same}), {"submit_result"}),
               VilmepToolCallRepeatError);
}

}  // namespace
}  // namespace vilmep::ai::gemini
