/*
 * Checks how a record format becomes the submit_result tool definition for each model family, and
 * the two schema rewrites tested on their own. remove_defs replaces references by copies of their
 * definitions, and inject_add_props closes objects to undeclared keys. The first returns a new
 * value, while the second changes its argument in place.
 */
#include "vilmep/ai/result_schema.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/build_paths.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/ai/result_test_formats.hpp"

namespace vilmep::ai {
namespace {

namespace fs = std::filesystem;
const fs::path kSchemaGolden = fs::path(VILMEP_SOURCE_DIR) / "tests/vilmep/ai/golden";

TEST(ResultSchemaTest, ThreeProviderShapesMatchTheGoldenDefinitions) {
  schema::RecordPtr format = test_formats::epic_goals_format();
  // Five cases share three files: Anthropic, OpenRouter and no family at all must give the same
  // generic definition.
  const std::pair<std::optional<LlmFamily>, const char*> cases[] = {
      {LlmFamily::OPENAI, "submit_result_openai.json"},
      {LlmFamily::GEMINI, "submit_result_gemini.json"},
      {std::nullopt, "submit_result_generic.json"},
      {LlmFamily::ANTHROPIC, "submit_result_generic.json"},
      {LlmFamily::OPENROUTER, "submit_result_generic.json"},
  };
  for (const auto& [family, golden] : cases) {
    SCOPED_TRACE(golden);
    // The golden files end with a line break that the dump lacks, so one is added before
    // comparing.
    EXPECT_EQ(json::dumps_pretty(result_schema(*format, family)) + "\n",
              ::vilmep::testing::read_file(kSchemaGolden / golden));
  }
}

TEST(ResultSchemaTest, RemoveDefsCopiesEachReferenceAndDropsSiblings) {
  // A refers to B, so a copied definition must have its own references resolved too. The
  // "description" beside the first reference is lost, and "$defs" is gone from the result.
  json::Json schema = json::parse(R"({
    "$defs": {"A": {"type": "object", "properties": {"x": {"$ref": "#/$defs/B"}}},
              "B": {"type": "string"}},
    "properties": {"one": {"$ref": "#/$defs/A", "description": "dropped"},
                   "two": {"items": {"$ref": "#/$defs/A"}}}})");
  json::Json a = json::parse(R"({"type": "object", "properties": {"x": {"type": "string"}}})");
  json::Json expected = json::Json::object();
  expected["properties"]["one"] = a;
  expected["properties"]["two"]["items"] = a;
  json::Json resolved = remove_defs(schema);
  EXPECT_EQ(resolved, expected);
  // Changing one copy must leave the other alone, as both came from the same definition.
  resolved["properties"]["one"]["type"] = "changed";
  EXPECT_EQ(resolved["properties"]["two"]["items"]["type"], "object");
}

TEST(ResultSchemaTest, RemoveDefsRefusesBadAndEndlessReferences) {
  // A name with no definition, a reference into another document, and a definition that contains
  // itself and could be expanded without end.
  const char* cases[] = {
      R"({"properties": {"a": {"$ref": "#/$defs/Missing"}}})",
      R"({"properties": {"a": {"$ref": "other.json#/x"}}})",
      R"({"$defs": {"Self": {"properties": {"s": {"$ref": "#/$defs/Self"}}}},
          "properties": {"a": {"$ref": "#/$defs/Self"}}})",
  };
  for (const char* schema : cases) {
    SCOPED_TRACE(schema);
    EXPECT_THROW(remove_defs(json::parse(schema)), std::invalid_argument);
  }
}

TEST(ResultSchemaTest, InjectAddPropsKeepsPositionsAndReachesEveryDepth) {
  // Here "properties" is also the name of a property, and the map under the outer key gets the
  // flag too because it holds that key. An existing true becomes false in its old place, a new
  // flag goes last, and {"type": "object"} without "properties" stays as it is. Array elements are
  // visited, and the plain 1 is left alone.
  json::Json data = json::parse(R"({
    "additionalProperties": true, "properties": {"properties": {"type": "object"}},
    "list": [{"properties": {}}, 1]})");
  inject_add_props(data);
  EXPECT_EQ(json::dumps_line(data),
            R"({"additionalProperties": false, "properties": {"properties": {"type": "object"}, )"
            R"("additionalProperties": false}, "list": [{"properties": {}, )"
            R"("additionalProperties": false}, 1]})");
}

}  // namespace
}  // namespace vilmep::ai
