// Function declarations for Gemini: our own schemas cleaned, MCP schemas adapted to the Gemini
// subset or refused with a message naming the tool, the feature and its place.
#include "vilmep/ai/gemini/declarations.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/ai/mcp_bridge/provider_schemas.hpp"
#include "vilmep/ai/result_schema.hpp"
#include "vilmep/ai/tools/tool_catalog.hpp"

namespace vilmep::ai::gemini {
namespace {

using json::Json;

// Passing a format is what adds submit_result to the declarations; passing nullptr leaves it out.
schema::RecordPtr answer_format() {
  return schema::make_record("Answer", {{"summary", schema::Type::string(), "The answer."}});
}

// The bridge's Gemini entry of an MCP tool whose own input schema is `input`.
Json mcp_tool(const char* alias, const Json& input) {
  // The server's schema ends up under properties.arguments of the bridge's wrapper, which is why
  // the paths in the error messages below start with parameters.arguments.
  return Json{{"name", alias},
              {"description", "A server tool."},
              {"parameters", mcp_bridge::provider_arguments_schema(input)}};
}

std::vector<std::string> names_of(const Json& declarations) {
  std::vector<std::string> names;
  for (const Json& d : declarations)
    names.push_back(d["name"]);
  return names;
}

TEST(GeminiDeclarationsTest, FinalAnswerThenAgentToolsInCatalogueOrderThenMcpTools) {
  // With nothing to declare the result is an empty array, not null.
  EXPECT_EQ(gemini_tool_declarations({}, {}, nullptr), Json::array());

  // Builds the expectation from the shared result schema. The assertion shows that
  // additionalProperties is present beforehand, so that the erase really removes something and the
  // comparison proves that the Gemini version drops it.
  Json final_answer = result_schema(*answer_format(), LlmFamily::GEMINI);
  ASSERT_EQ(final_answer["parameters"]["additionalProperties"], false);
  final_answer["parameters"].erase("additionalProperties");
  EXPECT_EQ(gemini_tool_declarations({}, {}, answer_format()), Json::array({final_answer}));

  const Json input = json::parse(R"({"type": "object", "properties": {"q": {"type": "string"}}})");
  // The enabled names are out of catalogue order, repeat view_file, and also contain submit_result
  // and the MCP alias. Each tool must still be declared once: the final answer comes from the
  // format and the MCP tool from its own entry.
  const Json all =
      gemini_tool_declarations({"list_folder", "mcp__x", "view_file", "submit_result", "view_file"},
                               {mcp_tool("mcp__x", input)}, answer_format());
  // view_file precedes list_folder although it was requested later, because the catalogue decides
  // the order of agent tools.
  EXPECT_EQ(names_of(all),
            (std::vector<std::string>{"submit_result", "view_file", "list_folder", "mcp__x"}));
  // This input holds no annotations, so it must come through the adaptation unchanged.
  EXPECT_EQ(all[3]["parameters"]["properties"]["arguments"], input);
}

TEST(GeminiDeclarationsTest, AgentSchemasLoseTypeStrictAndTopLevelAdditionalProperties) {
  // A snapshot of the shared catalogue. Comparing it again after the call shows that cleaning
  // works on a copy and does not strip the schemas for other users.
  const Json before = tools::TOOL_SCHEMAS();
  const Json declarations = gemini_tool_declarations({"save_file"}, {}, nullptr);
  ASSERT_EQ(declarations.size(), 1u);
  Json expected = *std::find_if(before.begin(), before.end(),
                                [](const Json& s) { return s["name"] == "save_file"; });
  // Without these two assertions the erasures below could do nothing, and the test would pass even
  // if the catalogue had lost both members.
  ASSERT_TRUE(expected.contains("strict"));
  ASSERT_TRUE(expected["parameters"].contains("additionalProperties"));
  expected.erase("strict");
  expected["parameters"].erase("additionalProperties");
  EXPECT_EQ(declarations[0], expected);
  EXPECT_EQ(tools::TOOL_SCHEMAS(), before);

  // Uses a handmade schema with additionalProperties on two levels. The outer one is removed
  // together with type and strict of the entry, while the one on the inner object o has to stay.
  const Json nested = json::parse(
      R"([{"type": "function", "name": "f", "strict": true,
           "parameters": {"type": "object", "additionalProperties": false,
                          "properties": {"o": {"type": "object", "additionalProperties": false}}}}])");
  EXPECT_EQ(sanitize_function_schemas(nested),
            json::parse(
                R"([{"name": "f", "parameters": {"type": "object",
           "properties": {"o": {"type": "object", "additionalProperties": false}}}}])"));
}

TEST(GeminiDeclarationsTest, McpAnnotationsAreDroppedAndEverythingElseKept) {
  // The word title plays two parts here. As an annotation it is dropped, but as the name of a
  // property it must survive, and required still lists it. The additionalProperties member may be
  // dropped because it is true; a false one is refused, as the next test shows.
  const Json input = json::parse(R"({
    "$schema": "https://json-schema.org/draft/2020-12/schema", "title": "Args",
    "type": "object", "additionalProperties": true, "required": ["title"],
    "properties": {
      "title": {"type": "string", "title": "T", "default": "x", "examples": ["a"], "minLength": 1},
      "tags": {"type": "array", "items": {"type": "string", "enum": ["a", "b"], "$id": "i"}},
      "none": {"type": "null", "example": null, "nullable": true}}})");
  // Constraints such as minLength, enum and nullable remain, while default, examples, example and
  // $id go, also inside array items.
  const Json expected = json::parse(R"({
    "type": "object", "required": ["title"],
    "properties": {
      "title": {"type": "string", "minLength": 1},
      "tags": {"type": "array", "items": {"type": "string", "enum": ["a", "b"]}},
      "none": {"type": "null", "nullable": true}}})");
  const Json declaration = adapt_mcp_function_schema(mcp_tool("mcp__t", input));
  EXPECT_EQ(declaration["parameters"]["properties"]["arguments"], expected);
  EXPECT_EQ(names_of(Json::array({declaration})), std::vector<std::string>{"mcp__t"});
}

TEST(GeminiDeclarationsTest, UnsupportedMcpSchemasFailWithTheirExactMessages) {
  struct Case {
    const char* input;  // the server's input schema, or a whole entry when `whole` is set
    bool whole;
    const char* message;
    // True when GeminiSchemaTypeError is expected, false for GeminiSchemaValueError.
    bool type_error;
  };
  // In the paths a property adds its bare name and an array adds items, so the name property of
  // the objects in the filters array is reported as parameters.arguments.filters.items.name.
  const std::vector<Case> cases{
      {R"({"type": "object", "properties": {"f": {"anyOf": [{"type": "string"}]}}})", false,
       "MCP tool 'mcp__t' cannot be declared for Gemini: unsupported schema feature 'anyOf' at "
       "'parameters.arguments.f'.",
       false},
      {R"({"type": "object", "additionalProperties": false})", false,
       "MCP tool 'mcp__t' cannot be declared for Gemini: unsupported schema feature "
       "'additionalProperties' at 'parameters.arguments'.",
       false},
      {R"({"type": "object", "properties": {"s": {"type": ["string", "null"]}}})", false,
       "MCP tool 'mcp__t' has unsupported Gemini schema type '['string', 'null']' at "
       "'parameters.arguments.s'.",
       false},
      {R"({"type": "object", "properties": {"s": {"type": "date"}}})", false,
       "MCP tool 'mcp__t' has unsupported Gemini schema type 'date' at 'parameters.arguments.s'.",
       false},
      {R"({"type": "object", "properties": {"l": {"type": "array", "items": [{"type": "string"}]}}})",
       false, "MCP tool 'mcp__t' has invalid array items at 'parameters.arguments.l'.", true},
      {R"({"type": "object", "properties": {"b": true}})", false,
       "MCP tool 'mcp__t' has an invalid schema at 'parameters.arguments.b'.", true},
      {R"({"type": "object", "properties": []})", false,
       "MCP tool 'mcp__t' has invalid properties at 'parameters.arguments'.", true},
      {R"({"type": "object", "properties": {"filters": {"type": "array", "items": {"type": "object",
          "properties": {"name": {"$ref": "#/x"}}}}}})",
       false,
       "MCP tool 'mcp__t' cannot be declared for Gemini: unsupported schema feature '$ref' at "
       "'parameters.arguments.filters.items.name'.",
       false},
      {R"({"description": "no name, no parameters"})", true,
       "MCP tool '<unknown>' has no valid Gemini input schema.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A whole entry skips the bridge's wrapper. That is how the last row can lack both name and
    // parameters and be reported as '<unknown>'.
    const Json entry = c.whole ? json::parse(c.input) : mcp_tool("mcp__t", json::parse(c.input));
    // A valid tool stands in front of the bad one, so the message has to name the failing entry,
    // and one bad schema has to fail the whole list instead of being left out.
    const Json good = mcp_tool("mcp__ok", Json{{"type", "object"}});
    try {
      gemini_tool_declarations({}, {good, entry}, answer_format());
      ADD_FAILURE() << "expected a failure";
    } catch (const GeminiSchemaTypeError& e) {
      EXPECT_TRUE(c.type_error);
      EXPECT_EQ(std::string(e.what()), c.message);
    } catch (const GeminiSchemaValueError& e) {
      EXPECT_FALSE(c.type_error);
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(GeminiDeclarationsTest, SchemasNestedBeyondTheCapAreRefused) {
  Json deep = Json{{"type", "string"}};
  // Wraps the string type from the inside out, five levels past the cap, so the refusal must come
  // from the depth check before the innermost node is reached.
  for (int i = 0; i < kMaxSchemaDepth + 5; ++i) {
    deep = Json{{"type", "array"}, {"items", deep}};
  }
  try {
    adapt_mcp_schema_node(deep, "mcp__deep", "parameters");
    ADD_FAILURE() << "expected a failure";
  } catch (const GeminiSchemaValueError& e) {
    std::string path = "parameters";
    // The bound is inclusive because a node exactly at the cap is still accepted and the next one
    // is refused. With a cap of 2 the reported path would be parameters.items.items.items.
    for (int i = 0; i <= kMaxSchemaDepth; ++i)
      path += ".items";
    EXPECT_EQ(std::string(e.what()),
              "MCP tool 'mcp__deep' has a schema nested too deeply at '" + path + "'.");
  }
}

}  // namespace
}  // namespace vilmep::ai::gemini
