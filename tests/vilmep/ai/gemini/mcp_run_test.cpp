// A whole Gemini tool loop offline: scripted replies from the backend stand-in call a loaded MCP
// tool of a real server, then submit a valid final answer.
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

class GeminiMcpRun : public vilmep::testing::BridgePeers {
 protected:
  // Signs the session in with a token for uid-1 that lasts an hour, keeps the same id in user_id,
  // and starts both tool sessions before the loop uses the context.
  GeminiMcpRun() {
    AuthState& auth = store().auth;
    auth.firebase_id_token = backend_.standin().issue_id_token("uid-1", std::time(nullptr) + 3600);
    auth.user_id = "uid-1";
    start_tool_call_session(context_);
    start_submit_result_session(context_);
  }

  vilmep::testing::StandinEnvironment backend_;
  RequestContext context_ = RequestContext::for_request();
};

TEST_F(GeminiMcpRun, AToolCallRunsOnTheServerThenTheFinalAnswerEndsTheLoop) {
  // The alias, not the server's own tool name, is what the model calls and what the declarations
  // carry.
  const std::string alias = mcp_bridge::mcp_tool_alias("sdk", "readonly");
  // Written the way the API writes it, with a thought signature the model needs back.
  const Json model_parts =
      Json::array({Json{{"text", "Looking."}, {"thought", true}},
                   Json{{"functionCall",
                         {{"name", alias},
                          {"args", {{"rationale", "Look it up"}, {"arguments", {{"q", "x"}}}}}}},
                        {"thoughtSignature", "c2lnbmF0dXJl"}}});
  test_support::BackendStandin& standin = backend_.standin();
  // The replies are used in the order they are scripted: the first request gets the tool call and
  // the second the final answer.
  standin.script("gemini_relay", relay_reply(gemini_payload({model_parts[0], model_parts[1]},
                                                            billing(10, 2, 0.5))));
  standin.script(
      "gemini_relay",
      relay_reply(gemini_payload({gemini_function_call_part("submit_result", {{"answer", "42"}})},
                                 billing(20, 3, 0.25))));

  ModelParams params;
  // No agent tools are enabled, so only submit_result and the loaded MCP tool can be offered.
  params.tools = std::vector<std::string>{};
  params.response_format =
      schema::make_record("Answer", {{"answer", schema::Type::string(), "The answer."}});
  // Declared outside the coroutine so that the checks can read it after with_servers has returned.
  ProviderReply reply;
  with_servers({{"sdk", sdk_peer()}}, [&]() -> aio::Awaitable<void> {
    const std::vector<std::string> servers = {"sdk"};
    // The steps build on each other: the registry is filled from the server, a scope is opened,
    // the tool is loaded into the context, and only then does the model call run. The scope is
    // closed after the call because the loop needs the loaded tool until the end.
    co_await mcp_bridge::refresh_mcp_tool_registry(&store().mcp_tool_registry, servers, loader());
    McpToolScope scope = context_.begin_mcp_scope();
    co_await mcp_bridge::load_selected_mcp_tool(context_, "sdk", "readonly");
    reply = co_await call_gemini_llm(LlmModel::GEMINI_3_7_FLASH_HIGH, "Find x", params, 60.0,
                                     MCPAccessPolicy::READ_ONLY, context_);
    context_.end_mcp_scope(std::move(scope));
  });

  // The accepted answer comes back as the only element of the results list.
  EXPECT_EQ(reply.results, Json::array({{{"answer", "42"}}}));
  // Usage is summed over both replies: 10 + 20 input tokens, 2 + 3 output tokens and 0.5 + 0.25
  // cost.
  EXPECT_EQ(reply.usage, billing(30, 5, 0.75));
  // The server receives only the inner arguments object; the rationale beside it is not passed on.
  EXPECT_EQ(calls(), std::vector<json::Json>{
                         json::parse(R"({"name": "readonly", "arguments": {"q": "x"}})")});

  std::vector<Json> sent;
  for (const test_support::StandinRequest& r : standin.requests_for("gemini_relay"))
    sent.push_back(r.json());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["model"], "gemini-3.7-flash");
  EXPECT_EQ(sent[0]["llm_model_name"], "GEMINI_3_7_FLASH_HIGH");
  std::vector<std::string> offered;
  for (const Json& declaration : sent[0]["config"]["tools"][0]["function_declarations"])
    offered.push_back(declaration["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"submit_result", alias}));
  // The server's text returns to the model as output under the alias, in a turn with the user
  // role.
  const Json tool_turn =
      Json{{"role", "user"},
           {"parts",
            {{{"function_response",
               {{"name", alias}, {"response", {{"output", R"(readonly: {"q":"x"})"}}}}}}}}};
  // The second request repeats the whole conversation. The model's turn must match what it sent,
  // including the thought flag and thoughtSignature, with the tool's answer after it.
  EXPECT_EQ(sent[1]["contents"],
            (Json::array({Json{{"role", "user"}, {"parts", {{{"text", "Find x"}}}}},
                          Json{{"role", "model"}, {"parts", model_parts}}, tool_turn})));
}

}  // namespace
}  // namespace vilmep::ai
