// Loading MCP tools of a real server through the `bind_mcp_tool` tool: the answer text, the
// request's scope, and the loader's errors passing through unchanged.
#include "vilmep/ai/tools/bind_mcp_tool.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/mcp_bridge/registry.hpp"
#include "vilmep/ai/tools/registry.hpp"

#include "tests/support/log_capture.hpp"
#include "tests/vilmep/ai/mcp_bridge/bridge_peers.hpp"

namespace vilmep::testing {
namespace {

using ai::mcp_bridge::mcp_tool_alias;
using json::Json;
using ::testing::Contains;

class BindMcpTool : public BridgePeers {
 protected:
  // The loader works only on a context whose loaded_mcp_bridge holds an object; the default
  // context in LoaderErrorsPassThroughAndLoadNothing shows the refusal without one.
  BindMcpTool() { context_.loaded_mcp_bridge = Json::object(); }

  // Discovers the SDK server into the session registry and runs `body`.
  void with_sdk(std::function<aio::Awaitable<void>()> body) {
    with_servers({{"sdk", sdk_peer()}}, [&]() -> aio::Awaitable<void> {
      std::vector<std::string> servers = {"sdk"};
      // Has to finish before `body`, because the loader rejects a tool that the registry does not
      // know.
      co_await ai::mcp_bridge::refresh_mcp_tool_registry(&store().mcp_tool_registry, servers,
                                                         loader());
      co_await body();
    });
  }

  // The tool's answer, or the text of what it threw.
  aio::Awaitable<std::string> outcome(Json server, Json tool) {
    // Turns an exception into text, so a test can compare answers and errors alike. The parameters
    // are Json rather than strings so that a wrong kind, such as the number 5, can be passed.
    try {
      co_return co_await ai::tools::bind_mcp_tool(context_, std::move(server), std::move(tool));
    } catch (const std::exception& e) {
      co_return std::string("error: ") + e.what();
    }
  }

  ai::RequestContext context_;
  LogCapture log_;
};

TEST_F(BindMcpTool, AnswersTheDefinitionAndLoadsIt) {
  write_schema(json::parse(
      R"({"type": "object", "properties": {"size": {"type": "string", "description": "Größe"}}})"));
  // The alias is both the definition's "name" and "callable_name" and the key it is loaded under.
  const std::string alias = mcp_tool_alias("sdk", "mutable");
  with_sdk([&]() -> aio::Awaitable<void> {
    const std::string expected =
        R"({"name": ")" + alias +
        R"(", "inputSchema": {"type": "object", "properties": {"size": {"type": "string", )"
        R"("description": "Größe"}}}, "callable_name": ")" +
        alias + R"(", "server_name": "sdk", "tool_name": "mutable", "description": ""})";
    EXPECT_EQ(co_await outcome("sdk", "mutable"), expected);
    EXPECT_EQ(co_await outcome("sdk", "mutable"), expected);  // a repeat answers the same
    // The repeat stored its definition under the same alias, so there is still one entry.
    EXPECT_EQ(context_.loaded_mcp_bridge->size(), 1u);
    EXPECT_TRUE(context_.loaded_mcp_bridge->contains(alias));
  });
  // The description's non-ASCII letters stand unescaped in the answer, unlike the names in the log
  // line, where such characters can be escaped.
  EXPECT_THAT(log_.lines(), Contains("INFO [TOOL] bind_mcp_tool('sdk', 'mutable')"));
  EXPECT_TRUE(calls().empty());  // loading never invokes the tool
}

TEST_F(BindMcpTool, TheLogLineQuotesTheNamesAsTheCallLineDoes) {
  // The outcome is ignored, since no server has this name and the log line is written all the
  // same. Unquoted, the newline would start a second line that reads like an entry of its own, and
  // U+202E would reverse the direction of the text after it.
  with_sdk(
      [&]() -> aio::Awaitable<void> { co_await outcome("sdk\nINFO [TOOL] forged", "echo\u202e"); });
  EXPECT_THAT(log_.lines(),
              Contains("INFO [TOOL] bind_mcp_tool('sdk\\nINFO [TOOL] forged', 'echo\\u202e')"));
}

TEST_F(BindMcpTool, LoaderErrorsPassThroughAndLoadNothing) {
  struct Case {
    Json server;
    Json tool;
    std::string error;
  };
  // Names are matched exactly: "Echo" does not find "echo", and the leading space in " sdk" is not
  // trimmed. An empty name and a number get the same answer, before any lookup.
  const std::vector<Case> cases = {
      {"sdk", "", "Provide the exact non-empty MCP server_name and tool_name from discovery."},
      {"sdk", 5, "Provide the exact non-empty MCP server_name and tool_name from discovery."},
      {"sdk", "Echo",
       "Unknown MCP tool 'Echo' on server 'sdk'. Refresh MCP discovery and select a listed "
       "tool."},
      {" sdk", "echo",
       "Unknown MCP tool 'echo' on server ' sdk'. Refresh MCP discovery and select a listed "
       "tool."},
      {"sdk", "gone",
       "Tool 'gone' is no longer listed by MCP server 'sdk'. Refresh discovery and choose an "
       "available tool."},
  };
  // The "gone" entry is added by hand after discovery, so the registry lookup succeeds and the
  // failure comes from the server's current list.
  with_sdk([&]() -> aio::Awaitable<void> {
    // A tool the registry still knows but the server no longer lists.
    store().mcp_tool_registry[mcp_tool_alias("sdk", "gone")] = {
        {"server_name", "sdk"}, {"tool_name", "gone"}, {"description", ""}};
    for (const Case& c : cases) {
      EXPECT_EQ(co_await outcome(c.server, c.tool), "error: " + c.error) << c.tool;
      // Checked after each case, so that a failed load cannot leave an entry behind for the next
      // one.
      EXPECT_TRUE(context_.loaded_mcp_bridge->empty()) << c.tool;
    }
    // A default context has no loaded_mcp_bridge, which the loader takes as being outside a
    // request, even though this tool exists.
    ai::RequestContext outside;
    std::string error;
    try {
      co_await ai::tools::bind_mcp_tool(outside, "sdk", "echo");
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "MCP tools can only be loaded during an active model_gateway request.");
  });
}

TEST_F(BindMcpTool, IsRegisteredAndTakesBothNames) {
  const ai::Tool* tool = ai::tools::TOOL_MAPPING().find("bind_mcp_tool");
  ASSERT_NE(tool, nullptr);
  // Asserted first because std::get below throws when the variant holds the synchronous kind.
  ASSERT_TRUE(tool->is_async());
  auto& call = std::get<ai::AsyncToolFunction>(tool->function);
  with_sdk([&]() -> aio::Awaitable<void> {
    Json arguments = {{"server_name", "sdk"}, {"tool_name", "readonly"}};
    // Calls the registered function with one object of named arguments, the form in which the
    // dispatcher passes them, and not with two separate values as in outcome().
    const Json definition = json::parse(co_await call(arguments, context_));
    EXPECT_EQ(definition["callable_name"], mcp_tool_alias("sdk", "readonly"));
    EXPECT_EQ(definition["description"], "Reads.");
    bool refused = false;
    Json missing = {{"server_name", "sdk"}};
    try {
      co_await call(missing, context_);
    } catch (const std::invalid_argument&) {
      // Only std::invalid_argument counts as the refusal of the missing tool_name; another
      // exception would leave the coroutine and fail the test.
      refused = true;
    }
    EXPECT_TRUE(refused);
  });
}

}  // namespace
}  // namespace vilmep::testing
