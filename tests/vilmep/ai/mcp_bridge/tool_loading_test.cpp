// The definition checks of tool loading, on listed definitions given as JSON.
#include "vilmep/ai/mcp_bridge/tool_loading.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vilmep::ai::mcp_bridge {
namespace {

using json::Json;

// Turns the validator's throw into a bool so that the rule table can hold plain flags. Only
// BridgeValueError means refusal; an exception of another type escapes and fails the test.
bool accepted(const Json& schema) {
  try {
    validate_input_schema(schema, "s", "t");
    return true;
  } catch (const BridgeValueError& e) {
    // The message is the same for all refused schemas, so it names the tool and server but not the
    // rule that was broken.
    EXPECT_EQ(std::string(e.what()),
              "MCP tool 't' on server 's' has a malformed input schema; refresh the server "
              "definition before loading it.");
    return false;
  }
}

// A null "properties" passes like an absent one, but a null "required" is refused. "required" may
// repeat a name or name an undeclared property, as with "a", "a", "b". "additionalProperties"
// takes a bool or an object, whereas a property's own schema must be an object, so true is refused
// there. NaN and Infinity are refused at the top level and inside a property.
TEST(McpToolLoading, InputSchemaRules) {
  struct Case {
    const char* schema;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"type": "object"})", true},
      {R"({"type": "object", "properties": null, "required": []})", true},
      {R"({"type": "object", "properties": {"a": {}}, "required": ["a", "a", "b"],
           "additionalProperties": {"type": "string"}})",
       true},
      {R"({"type": "object", "additionalProperties": false, "$defs": {"x": {"$ref": "#"}}})", true},
      {R"({"type": "object", "required": null})", false},
      {R"({"type": "object", "required": [1]})", false},
      {R"({"type": "object", "additionalProperties": "no"})", false},
      {R"({"type": "object", "properties": {"a": true}})", false},
      {R"({"type": "object", "properties": []})", false},
      {R"({})", false},
      {R"({"type": ["object"]})", false},
      {R"({"type": "object", "properties": {"a": {"default": NaN}}})", false},
      {R"({"type": "object", "maximum": Infinity})", false},
      {R"("object")", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(accepted(json::parse(c.schema)), c.ok) << c.schema;
}

TEST(McpToolLoading, CompleteDefinitionKeepsListedFieldsInPlace) {
  const Json tool = json::parse(R"({"name": "search", "title": "Search",
    "annotations": {"readOnlyHint": true}, "inputSchema": {"type": "object"}})");
  const Json complete = complete_tool_definition(tool, "fs", "search", "mcp__x");
  // Texts are compared, so the place of a key matters as well as its value: "name" is overwritten
  // where it stood, and the added keys follow the listed ones, ending with the empty description.
  EXPECT_EQ(complete.dump(), json::parse(R"({"name": "mcp__x", "title": "Search",
    "annotations": {"readOnlyHint": true}, "inputSchema": {"type": "object"},
    "callable_name": "mcp__x", "server_name": "fs", "tool_name": "search",
    "description": ""})")
                                 .dump());
  // The record keeps just the description and the schema, the latter under "parameters"; title and
  // annotations are dropped.
  EXPECT_EQ(definition_record(tool).dump(), R"({"description":"","parameters":{"type":"object"}})");

  // An empty "inputSchema" gives way to "input_schema".
  const Json fallback = json::parse(
      R"({"name": "t", "inputSchema": {}, "input_schema": {"type": "object", "required": []}})");
  EXPECT_EQ(complete_tool_definition(fallback, "fs", "t", "a")["inputSchema"],
            fallback["input_schema"]);
  EXPECT_EQ(definition_record(fallback)["parameters"], fallback["input_schema"]);
}

// The schema is checked before the description: with both wrong, the schema's BridgeValueError is
// the one that comes out.
TEST(McpToolLoading, DescriptionMustBeText) {
  const Json bad_schema = json::parse(R"({"description": 5, "inputSchema": {"type": "x"}})");
  EXPECT_THROW(complete_tool_definition(bad_schema, "fs", "t", "a"), BridgeValueError);
  const Json numeric = json::parse(R"({"description": 5, "inputSchema": {"type": "object"}})");
  try {
    complete_tool_definition(numeric, "fs", "t", "a");
    // Reached only when nothing was thrown; without it an accepted number would let the test pass
    // silently.
    ADD_FAILURE() << "accepted a numeric description";
  } catch (const BridgeTypeError& e) {
    EXPECT_STREQ(e.what(), "MCP tool 't' on 'fs' has an invalid description.");
  }
  // Values that are empty in the scripting sense (0, false, an empty list, null) count as no
  // description and become "", whereas 5 above is refused.
  for (const char* empty : {"0", "false", "[]", "null"}) {
    Json tool = json::parse(R"({"inputSchema": {"type": "object"}})");
    tool["description"] = json::parse(empty);
    EXPECT_EQ(complete_tool_definition(tool, "fs", "t", "a")["description"], "") << empty;
  }
}

// A registry record decides the identity when there is one; otherwise the alias is resolved back
// to its server and tool. An alias that cannot be resolved gives the server "unknown" and keeps
// the whole alias as the tool name.
TEST(McpToolLoading, IdentityAndDiagnostics) {
  const Json record = {{"server_name", "s"}, {"tool_name", "t"}};
  EXPECT_EQ(tool_identity("mcp__x", record, nullptr),
            (std::pair<std::string, std::string>{"s", "t"}));
  EXPECT_EQ(tool_identity(mcp_tool_alias("fs", "read"), nullptr, nullptr),
            (std::pair<std::string, std::string>{"fs", "read"}));
  EXPECT_EQ(tool_identity("mcp__!!", nullptr, nullptr),
            (std::pair<std::string, std::string>{"unknown", "mcp__!!"}));
  // The closing period is added whatever the detail ends with, so "x." comes out as "x..".
  EXPECT_STREQ(invocation_error("s Bearer abc", "t", "could not connect: x.").what(),
               "MCP tool 't' on server 's Bearer [REDACTED]': could not connect: x..");
  EXPECT_TRUE(registry_matches_identity(record, "s", "t"));
  // A record without "tool_name" does not match, even though its server does.
  EXPECT_FALSE(registry_matches_identity(Json{{"server_name", "s"}}, "s", "t"));
}

}  // namespace
}  // namespace vilmep::ai::mcp_bridge
