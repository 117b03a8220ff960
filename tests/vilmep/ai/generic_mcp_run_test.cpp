// A whole generic tool loop offline: scripted chat-completions replies from the backend stand-in
// call a loaded MCP tool of a real server, then submit a valid final answer.
#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/ai/mcp_bridge/registry.hpp"
#include "vilmep/ai/mcp_bridge/tool_loading.hpp"
#include "vilmep/ai/providers.hpp"
#include "vilmep/ai/result_checker.hpp"
#include "vilmep/ai/tool_dispatcher.hpp"

#include "tests/support/model_reply_scripts.hpp"
#include "tests/support/standin_environment.hpp"
#include "tests/vilmep/ai/mcp_bridge/bridge_peers.hpp"

namespace vilmep::ai {
namespace {

using namespace test_support::model_replies;
using test_support::Json;

class GenericMcpRun : public vilmep::testing::BridgePeers {
 protected:
  GenericMcpRun() {
    AuthState& auth = store().auth;
    auth.firebase_id_token = backend_.standin().issue_id_token("uid-1", std::time(nullptr) + 3600);
    auth.user_id = "uid-1";
    start_tool_call_session(context_);
    start_submit_result_session(context_);
  }

  vilmep::testing::StandinEnvironment backend_;
  RequestContext context_ = RequestContext::for_request();
};

TEST_F(GenericMcpRun, AToolCallRunsOnTheServerThenTheFinalAnswerEndsTheLoop) {
  const std::string alias = mcp_bridge::mcp_tool_alias("sdk", "readonly");
  // The model's arguments wrap the tool's own ones: "rationale" stays on this side, and just the
  // inner {"q": "x"} reaches the server, as the recorded call shows below.
  const Json mcp_call =
      chat_tool_call("call_1", alias, R"({"rationale": "Look it up", "arguments": {"q": "x"}})");
  const Json submit = chat_tool_call("call_2", "submit_result", R"({"answer": "42"})");
  test_support::BackendStandin& standin = backend_.standin();
  // The replies are used in the order they are scripted. With the submit first, the loop would end
  // before the tool was called.
  standin.script("generic_relay",
                 relay_reply(chat_payload(nullptr, Json::array({mcp_call}), billing(10, 2, 0.5))));
  standin.script("generic_relay",
                 relay_reply(chat_payload(nullptr, Json::array({submit}), billing(20, 3, 0.25))));

  ModelParams params;
  // No ordinary tool is enabled, so the MCP tool can be offered just because it was loaded into
  // the scope.
  params.tools = std::vector<std::string>{};
  params.response_format =
      schema::make_record("Answer", {{"answer", schema::Type::string(), "The answer."}});
  ProviderReply reply;
  with_servers({{"sdk", sdk_peer()}}, [&]() -> aio::Awaitable<void> {
    const std::vector<std::string> servers = {"sdk"};
    co_await mcp_bridge::refresh_mcp_tool_registry(&store().mcp_tool_registry, servers, loader());
    // The scope has to be open before the tool is loaded and stay open through the model call,
    // because the loaded tool is offered from it.
    McpToolScope scope = context_.begin_mcp_scope();
    co_await mcp_bridge::load_selected_mcp_tool(context_, "sdk", "readonly");
    reply = co_await call_generic_llm(LlmModel::CLAUDE_SONNET_5_5, "Find x", params, 60.0,
                                      MCPAccessPolicy::READ_ONLY, context_);
    context_.end_mcp_scope(std::move(scope));
  });

  EXPECT_EQ(reply.results, Json::array({{{"answer", "42"}}}));
  // Usage is summed over both turns: 10 + 20, 2 + 3 and 0.5 + 0.25. These costs are exact in
  // binary, so plain equality holds.
  EXPECT_EQ(reply.usage, billing(30, 5, 0.75));
  EXPECT_EQ(calls(), std::vector<json::Json>{
                         json::parse(R"({"name": "readonly", "arguments": {"q": "x"}})")});

  std::vector<Json> sent;
  for (const test_support::StandinRequest& r : standin.requests_for("generic_relay"))
    sent.push_back(r.json()["call_params"]);
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> offered;
  for (const Json& tool : sent[0]["tools"])
    offered.push_back(tool["function"]["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"submit_result", alias}));
  const Json& history = sent[1]["messages"];
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0], (Json{{"role", "user"}, {"content", "Find x"}}));
  // The assistant's null content is dropped when its message is sent back.
  EXPECT_EQ(history[1], (Json{{"role", "assistant"}, {"tool_calls", {mcp_call}}}));
  EXPECT_EQ(history[2]["role"], "tool");
  // The id ties this answer to the call it belongs to.
  EXPECT_EQ(history[2]["tool_call_id"], "call_1");
  EXPECT_EQ(history[2]["content"], R"(readonly: {"q":"x"})");
}

}  // namespace
}  // namespace vilmep::ai
