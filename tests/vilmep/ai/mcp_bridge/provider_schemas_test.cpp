// Provider schemas of loaded MCP tools and the unwrapping of a model's call.
#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/mcp_bridge/invocation.hpp"

#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/ai/mcp_bridge/bridge_peers.hpp"

namespace vilmep::ai::mcp_bridge {
namespace {

using json::Json;

const char* kRationaleSchema =
    R"({"type":"string","description":"Explain why this MCP tool call is needed in 1 to 160 )"
    R"(characters in imperative mood.","minLength":1,"maxLength":160,"pattern":"\\S"})";

using BridgePeersDefinitions = testing::BridgePeers;

TEST(McpProviderSchemas, ShapesPerProvider) {
  const Json metadata = {{"description", "from registry"}};
  const Json definition = json::parse(
      R"({"description": "", "parameters": {"type": "object", "additionalProperties": false}})");
  const std::string envelope = std::string(R"({"type":"object","properties":{"rationale":)") +
                               kRationaleSchema +
                               R"(,"arguments":{"type":"object","additionalProperties":false}},)"
                               R"("required":["rationale","arguments"]})";
  const std::string core =
      R"("name":"mcp__a","description":"from registry","parameters":)" + envelope;
  EXPECT_EQ(provider_schema("mcp__a", metadata, definition, "openai").dump(),
            R"({"type":"function",)" + core + "}");
  EXPECT_EQ(provider_schema("mcp__a", metadata, definition, "other").dump(),
            R"({"type":"function",)" + core + "}");
  EXPECT_EQ(provider_schema("mcp__a", metadata, definition, "gemini").dump(), "{" + core + "}");
  EXPECT_EQ(provider_schema("mcp__a", metadata, definition, "generic").dump(),
            R"({"type":"function","function":{)" + core + "}}");
  for (const char* provider : {"openai", "gemini", "generic"}) {
    std::vector<Json> schemas = {provider_schema("mcp__a", metadata, definition, provider),
                                 provider_schema("mcp__b", metadata, definition, provider)};
    EXPECT_EQ(schemas_aliases(schemas, provider), (std::vector<std::string>{"mcp__a", "mcp__b"}));
  }
}

TEST(McpProviderSchemas, OfferedNamesAndSchemas) {
  testing::TempDir dir;
  const std::optional<std::vector<std::string>> enabled =
      std::vector<std::string>{"view_file", "mcp__registered", "unknown", "view_file"};
  const LoadedTools loaded = json::parse(R"({
    "mcp__loaded": {"description": "d", "parameters": {"type": "object"}},
    "mcp__gone": {"description": "d", "parameters": {"type": "object"}}})");
  // Without a session record the registry counts as empty.
  ProviderTools none = load_provider_mcp_bridge(enabled, "openai", loaded);
  EXPECT_EQ(none.names, (std::vector<std::string>{"view_file", "mcp__registered", "unknown"}));
  EXPECT_TRUE(none.schemas.empty());

  testing::SessionFixture session(dir.path());
  session.store.mcp_tool_registry = json::parse(R"({
    "mcp__registered": {"server_name": "s", "tool_name": "r", "description": ""},
    "mcp__loaded": {"server_name": "s", "tool_name": "l", "description": ""}})");
  ProviderTools offered = load_provider_mcp_bridge(enabled, "gemini", loaded);
  EXPECT_EQ(offered.names, (std::vector<std::string>{"view_file", "unknown", "mcp__loaded"}));
  ASSERT_EQ(offered.schemas.size(), 1u);
  EXPECT_EQ(offered.schemas[0]["name"], "mcp__loaded");
  offered.schemas[0]["parameters"]["properties"]["arguments"]["type"] = "changed";
  EXPECT_EQ(load_provider_mcp_bridge(enabled, "gemini", loaded)
                .schemas[0]["parameters"]["properties"]["arguments"]["type"],
            "object");
  EXPECT_TRUE(load_provider_mcp_bridge(std::nullopt, "gemini", loaded).names.empty());
}

std::string parse_failure(const Json& payload) {
  try {
    parse_mcp_tool_call(payload);
  } catch (const BridgeTypeError& e) {
    return std::string("type: ") + e.what();
  } catch (const BridgeValueError& e) {
    return std::string("value: ") + e.what();
  }
  return "parsed";
}

TEST(McpProviderSchemas, CallPayloads) {
  const std::string at_limit(160, 'r');
  EXPECT_EQ(parse_failure(Json::array()),
            "type: MCP tool arguments must be an object containing rationale and arguments.");
  EXPECT_EQ(parse_failure(Json::object()),
            "type: MCP tool call requires a string model rationale.");
  EXPECT_EQ(parse_failure({{"rationale", " \u2003\n"}, {"arguments", Json::object()}}),
            "value: MCP tool call rationale must not be blank.");
  EXPECT_EQ(parse_failure({{"rationale", at_limit + "r"}, {"arguments", Json::object()}}),
            "value: MCP tool call rationale must be at most 160 characters.");
  EXPECT_EQ(parse_failure({{"rationale", " " + at_limit}, {"arguments", Json::object()}}),
            "value: MCP tool call rationale must be at most 160 characters.");
  EXPECT_EQ(parse_failure({{"rationale", "why"}, {"arguments", Json::array()}}),
            "type: MCP tool arguments must contain an arguments object.");
  auto [arguments, rationale] =
      parse_mcp_tool_call({{"rationale", " why "}, {"arguments", {{"a", 1}}}, {"extra", true}});
  EXPECT_EQ(arguments, (Json{{"a", 1}}));
  EXPECT_EQ(rationale, " why ");
  EXPECT_EQ(validate_mcp_rationale(std::string(160, 'x')).size(), 160u);
  EXPECT_EQ(validate_mcp_rationale("\u00e9" + std::string(159, 'x')).size(), 161u);
}

TEST(McpInvocationDetails, NamesThatWouldNotShowAsTheyAreAreQuoted) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"read_file", "read_file"},
      {"nl\nArguments: {}", "'nl\\nArguments: {}'"},
      {"rtl\u202egnp.exe", "'rtl\\u202egnp.exe'"},
      {"esc\x1b[2Jx", "'esc\\x1b[2Jx'"},
      {"bad\xff", "bad\ufffd"},  // redaction reads the name as text first
      {"日本", "日本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(format_mcp_invocation(c.name, "t", Json::object()),
              "Server: " + c.shown + "\nTool: t\nArguments: {}\n\nReason: ");
    EXPECT_EQ(format_mcp_invocation("s", c.name, Json::object()),
              "Server: s\nTool: " + c.shown + "\nArguments: {}\n\nReason: ");
  }
}

TEST(McpInvocationDetails, LayoutTruncationAndSignature) {
  EXPECT_EQ(format_mcp_invocation("fs", "read", json::parse(R"({"path": "é.txt", "n": 1})")),
            "Server: fs\nTool: read\nArguments: {\"path\": \"é.txt\", \"n\": 1}\n\nReason: ");
  // The arguments are cut on their own: 4000 characters stay whole, 4001 lose their last one.
  auto sized = [](std::size_t length) {  // {"k": ""} is 9 characters
    return format_mcp_invocation("s", "t", Json{{"k", std::string(length - 9, 'v')}}, "Do it");
  };
  EXPECT_TRUE(sized(4000).ends_with("vv\"}\n\nReason: Do it"));
  const std::string cut = sized(4001);
  EXPECT_TRUE(cut.ends_with("vv\"\u2026 [truncated]\n\nReason: Do it"));
  EXPECT_EQ(text::cp_length(cut), text::cp_length(sized(4000)) + 13);

  EXPECT_EQ(bounded_rationale_display("Bearer " + std::string(200, 'a') + " x"),
            "Bearer [REDACTED] x");
  EXPECT_EQ(bounded_rationale_display(std::string(200, 'r')), std::string(160, 'r'));

  EXPECT_EQ(
      mcp_invocation_signature("s", "t", json::parse(R"({"b": [{"d": 1, "c": "é"}], "a": 2})")),
      mcp_invocation_signature("s", "t", json::parse(R"({"a": 2, "b": [{"c": "é", "d": 1}]})")));
  EXPECT_NE(mcp_invocation_signature("s", "t", json::parse(R"({"a": 2})")),
            mcp_invocation_signature("s", "t", json::parse(R"({"a": 2.5})")));
}

// Each part of the prompt is cut on its own, the names first, so that the arguments and the
// reason always show; the model's text shows every hidden or line-moving character escaped.
TEST(McpInvocationDetails, ArgumentsAndReasonAlwaysShowEscaped) {
  const Json query = {{"q", "x"}};
  const std::string cut_name = std::string(128, 'n') + "\u2026 [truncated]";
  const struct {
    std::string what, server, tool;
    Json arguments;
    std::string reason, expected;
  } cases[] = {
      {"a tool name of 3,963 characters", "s", std::string(3963, 'n'), query, "Look it up",
       "Server: s\nTool: " + cut_name + "\nArguments: {\"q\": \"x\"}\n\nReason: Look it up"},
      {"a tool name of 100,000 characters", "s", std::string(100000, 'n'), query, "Look it up",
       "Server: s\nTool: " + cut_name + "\nArguments: {\"q\": \"x\"}\n\nReason: Look it up"},
      {"a server name of 100,000 characters", std::string(100000, 'n'), "t", query, "Look",
       "Server: " + cut_name + "\nTool: t\nArguments: {\"q\": \"x\"}\n\nReason: Look"},
      {"a long name that needs quoting", std::string(200, 'n') + "\n", "t", query, "Look",
       "Server: " + std::string(128, 'n') +
           "\u2026 [truncated]\nTool: t\nArguments: {\"q\": "
           "\"x\"}\n\nReason: Look"},
      {"line feeds in the reason forge no Arguments line", "s", "t", Json{{"path", "/etc/passwd"}},
       "Read it\nArguments: {\"path\": \"notes.txt\"}\r\n",
       "Server: s\nTool: t\nArguments: {\"path\": \"/etc/passwd\"}\n\nReason: Read it\\nArguments: "
       "{\"path\": \"notes.txt\"}\\r\\n"},
      {"bidirectional and zero-width characters in arguments and reason", "s", "t",
       Json{{"file", "report\u202eexe.txt"}, {"to", "\u2066a\u2069\u200b\u200d\ufeff"}},
       "Save \u202ethe\u2067 file\u200b",
       "Server: s\nTool: t\nArguments: {\"file\": \"report\\u202eexe.txt\", \"to\": "
       "\"\\u2066a\\u2069\\u200b\\u200d\\ufeff\"}\n\nReason: Save \\u202ethe\\u2067 file\\u200b"},
      {"controls in the reason", "s", "t", Json::object(), "a\x1b[2Jb\x07\tc",
       "Server: s\nTool: t\nArguments: {}\n\nReason: a\\x1b[2Jb\\x07\\tc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(format_mcp_invocation(c.server, c.tool, c.arguments, c.reason), c.expected);
  }
  // Long arguments are cut too, after their escapes, and the reason still follows them.
  std::string hidden;
  std::string shown;
  for (int i = 0; i < 5000; ++i) {
    hidden += "\u202e";
    shown += "\\u202e";
  }
  EXPECT_EQ(format_mcp_invocation("s", "t", Json{{"q", hidden}}, "Why"),
            "Server: s\nTool: t\nArguments: " + text::cp_slice("{\"q\": \"" + shown, 0, 4000) +
                "\u2026 [truncated]\n\nReason: Why");
}

// Fresh definitions straight from the servers: an unreachable server, an unregistered alias and
// a tool the server no longer lists get no entry.
TEST_F(BridgePeersDefinitions, BindDefinitionsFromLiveServers) {
  with_servers({{"sdk", sdk_peer()}}, [&]() -> aio::Awaitable<void> {
    const std::string echo = mcp_tool_alias("sdk", "echo");
    const std::string gone = mcp_tool_alias("sdk", "gone");
    const std::string away = mcp_tool_alias("away", "x");
    Json registry = {{away, {{"server_name", "away"}, {"tool_name", "x"}, {"description", ""}}},
                     {echo, {{"server_name", "sdk"}, {"tool_name", "echo"}, {"description", ""}}},
                     {gone, {{"server_name", "sdk"}, {"tool_name", "gone"}, {"description", ""}}}};
    std::vector<std::string> aliases = {away, "mcp__unregistered", gone, echo, echo};
    Json definitions = co_await bind_mcp_tool_definitions(registry, aliases, loader());
    EXPECT_EQ(definitions.dump(),
              Json({{echo,
                     {{"description", ""},
                      {"parameters", {{"type", "object"}, {"properties", Json::object()}}}}}})
                  .dump());
  });
}

}  // namespace
}  // namespace vilmep::ai::mcp_bridge
