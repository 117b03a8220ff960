// A whole tool loop offline for each provider with its own wire shape (Gemini, and the generic
// chat-completions relay): scripted replies from the backend stand-in call a loaded MCP tool of a
// real server, then submit a valid final answer.
#include <ctime>
#include <ostream>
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

// The model's first turn in Gemini's shape, written the way the API writes it: a thought, then
// the call of `alias` with a thought signature the model needs back.
Json gemini_mcp_call_parts(const std::string& alias) {
  return Json::array({Json{{"text", "Looking."}, {"thought", true}},
                      Json{{"functionCall",
                            {{"name", alias},
                             {"args", {{"rationale", "Look it up"}, {"arguments", {{"q", "x"}}}}}}},
                           {"thoughtSignature", "c2lnbmF0dXJl"}}});
}

// The model's first turn in the chat-completions shape: the call of `alias`.
Json generic_mcp_call(const std::string& alias) {
  // The arguments go in as JSON text, where the Gemini shape nests them as an object. What the MCP
  // tool receives is the inner "arguments" value; "rationale" sits beside it and must not reach
  // the server.
  return chat_tool_call("call_1", alias, R"({"rationale": "Look it up", "arguments": {"q": "x"}})");
}

// Queues two replies on one route, so their order is the order of the turns: first the tool call,
// then submit_result. The bills differ (10/2/0.5 and 20/3/0.25) so that the run can check their
// sum, not just the last one.
void script_gemini(test_support::BackendStandin& standin, const std::string& alias) {
  const Json parts = gemini_mcp_call_parts(alias);
  standin.script("gemini_relay",
                 relay_reply(gemini_payload({parts[0], parts[1]}, billing(10, 2, 0.5))));
  standin.script(
      "gemini_relay",
      relay_reply(gemini_payload({gemini_function_call_part("submit_result", {{"answer", "42"}})},
                                 billing(20, 3, 0.25))));
}

void script_generic(test_support::BackendStandin& standin, const std::string& alias) {
  // The final call has an id of its own, so the check on the tool message can tell that "call_1"
  // was answered and not this one.
  const Json submit = chat_tool_call("call_2", "submit_result", R"({"answer": "42"})");
  standin.script("generic_relay",
                 relay_reply(chat_payload(nullptr, Json::array({generic_mcp_call(alias)}),
                                          billing(10, 2, 0.5))));
  standin.script("generic_relay",
                 relay_reply(chat_payload(nullptr, Json::array({submit}), billing(20, 3, 0.25))));
}

// The two requests the provider sent, checked in its shape: the tools offered first, the whole
// history with the tool's output in the second.
void expect_gemini_requests(const std::vector<Json>& bodies, const std::string& alias) {
  // A fatal check, since bodies[1] is read below and a loop that stopped after one request would
  // leave it out of range.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0]["model"], "gemini-3.7-flash");
  // The relay gets two names: "model" is the plain API name, while this one is spelt like the
  // enumerator and also carries the HIGH suffix.
  EXPECT_EQ(bodies[0]["llm_model_name"], "GEMINI_3_7_FLASH_HIGH");
  std::vector<std::string> offered;
  for (const Json& declaration : bodies[0]["config"]["tools"][0]["function_declarations"])
    offered.push_back(declaration["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"submit_result", alias}));
  // The tool's output returns as a user turn holding a function_response under the same alias. The
  // text is the server tool's own name followed by the arguments it got, which shows that the
  // alias was mapped back to "readonly".
  const Json tool_turn =
      Json{{"role", "user"},
           {"parts",
            {{{"function_response",
               {{"name", alias}, {"response", {{"output", R"(readonly: {"q":"x"})"}}}}}}}}};
  // The model's turn is compared with the very parts that were scripted, so the provider must send
  // back the thought and the thoughtSignature untouched. Dropping either one, or adding a turn,
  // fails here.
  EXPECT_EQ(
      bodies[1]["contents"],
      (Json::array({Json{{"role", "user"}, {"parts", {{{"text", "Find x"}}}}},
                    Json{{"role", "model"}, {"parts", gemini_mcp_call_parts(alias)}}, tool_turn})));
}

void expect_generic_requests(const std::vector<Json>& bodies, const std::string& alias) {
  ASSERT_EQ(bodies.size(), 2u);
  std::vector<Json> sent;
  // This relay wraps the request in "call_params", so the wrapper is taken off first and the
  // checks below read the chat-completions request itself.
  for (const Json& body : bodies)
    sent.push_back(body["call_params"]);
  std::vector<std::string> offered;
  for (const Json& tool : sent[0]["tools"])
    offered.push_back(tool["function"]["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"submit_result", alias}));
  const Json& history = sent[1]["messages"];
  // Prompt, assistant call and tool output make three messages. The check is fatal because the
  // lines below index all three.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0], (Json{{"role", "user"}, {"content", "Find x"}}));
  // The whole message is compared, so an added key such as a null "content" would fail as well.
  EXPECT_EQ(history[1], (Json{{"role", "assistant"}, {"tool_calls", {generic_mcp_call(alias)}}}));
  EXPECT_EQ(history[2]["role"], "tool");
  // The id ties this output to the assistant's call in the message before it.
  EXPECT_EQ(history[2]["tool_call_id"], "call_1");
  EXPECT_EQ(history[2]["content"], R"(readonly: {"q":"x"})");
}

// One provider under test: its entry point, a model it serves, its relay route and its shape.
struct McpRunProvider {
  const char* name;
  // The type is taken from the Gemini entry point, yet the generic one is stored here too, so both
  // functions must keep the same signature.
  decltype(&call_gemini_llm) call;
  LlmModel model;
  const char* relay;
  // Queues the replies before the run; expect_requests then reads what was sent. Both get the same
  // alias, and each pair must use the same wire shape.
  void (*script)(test_support::BackendStandin& standin, const std::string& alias);
  void (*expect_requests)(const std::vector<Json>& bodies, const std::string& alias);
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// McpRunProvider; without it the parameter would be printed as raw bytes.
void PrintTo(const McpRunProvider& provider, std::ostream* out) {
  *out << provider.name;
}

class ProviderMcpRun : public vilmep::testing::BridgePeers,
                       public ::testing::WithParamInterface<McpRunProvider> {
 protected:
  // Signs the user in with a token valid for one hour and opens both sessions on the context that
  // the provider call later receives. The members are initialised before this body runs, so it may
  // use them.
  ProviderMcpRun() {
    AuthState& auth = store().auth;
    auth.firebase_id_token = backend_.standin().issue_id_token("uid-1", std::time(nullptr) + 3600);
    auth.user_id = "uid-1";
    start_tool_call_session(context_);
    start_submit_result_session(context_);
  }

  // Declared before the context, so it is built first and destroyed last.
  vilmep::testing::StandinEnvironment backend_;
  RequestContext context_ = RequestContext::for_request();
};

TEST_P(ProviderMcpRun, AToolCallRunsOnTheServerThenTheFinalAnswerEndsTheLoop) {
  const McpRunProvider& provider = GetParam();
  // The scripted model has to call the tool by this derived name, and the same name is expected
  // among the offered tools.
  const std::string alias = mcp_bridge::mcp_tool_alias("sdk", "readonly");
  test_support::BackendStandin& standin = backend_.standin();
  provider.script(standin, alias);

  ModelCall call{
      .model = provider.model, .prompt = "Find x", .proxy_timeout = std::chrono::seconds(60)};
  // The call names no tools of its own, so the offered list checked later is exactly submit_result
  // and the loaded alias.
  call.params.tools = std::vector<std::string>{};
  // One string field, which the scripted {"answer": "42"} fits, so the first submitted answer ends
  // the loop.
  call.params.response_format =
      schema::make_record("Answer", {{"answer", schema::Type::string(), "The answer."}});
  ProviderReply reply;
  // The coroutine returns nothing, so it leaves the reply in the variable outside, which is read
  // once the servers' run is over.
  with_servers({{"sdk", sdk_peer()}}, [&]() -> aio::Awaitable<void> {
    const std::vector<std::string> servers = {"sdk"};
    // The order matters: the registry is filled from the server, a scope is opened to hold loaded
    // tools, the tool is loaded into the context, and then the provider runs with it. Closing the
    // scope before the call would take the alias away again.
    co_await mcp_bridge::refresh_mcp_tool_registry(&store().mcp_tool_registry, servers, loader());
    McpToolScope scope = context_.begin_mcp_scope();
    co_await mcp_bridge::load_selected_mcp_tool(context_, "sdk", "readonly");
    reply = co_await provider.call(call, context_);
    context_.end_mcp_scope(std::move(scope));
  });

  EXPECT_EQ(reply.results, Json::array({{{"answer", "42"}}}));
  // The sum over both turns: 10 + 20 input tokens, 2 + 3 output tokens and 0.5 + 0.25 cost.
  EXPECT_EQ(reply.usage, billing(30, 5, 0.75));
  // Exactly one call reached the server, under its own tool name and without the rationale.
  EXPECT_EQ(calls(), std::vector<json::Json>{
                         json::parse(R"({"name": "readonly", "arguments": {"q": "x"}})")});

  std::vector<Json> bodies;
  for (const test_support::StandinRequest& r : standin.requests_for(provider.relay))
    bodies.push_back(r.json());
  provider.expect_requests(bodies, alias);
}

// The last argument names each instance after its provider, so names must be unique and made of
// characters GoogleTest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(
    Providers, ProviderMcpRun,
    ::testing::Values(McpRunProvider{"Gemini", &call_gemini_llm, LlmModel::GEMINI_3_7_FLASH_HIGH,
                                     "gemini_relay", &script_gemini, &expect_gemini_requests},
                      McpRunProvider{"Generic", &call_generic_llm, LlmModel::CLAUDE_SONNET_5_5,
                                     "generic_relay", &script_generic, &expect_generic_requests}),
    [](const ::testing::TestParamInfo<McpRunProvider>& info) { return info.param.name; });

}  // namespace
}  // namespace vilmep::ai
