#include "vilmep/ai/tools/registry.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "vilmep/ai/tools/tool_support.hpp"
#include "vilmep/confinement/shell_runs.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::ai::tools {
namespace {

namespace fs = std::filesystem;
const fs::path kGolden = fs::path(VILMEP_SOURCE_DIR) / "tests/vilmep/ai/tools/golden";

TEST(ToolRegistryTest, ProviderListsMatchTheGoldenListsByteForByte) {
  json::Json schemas = build_tool_schemas({"Linux", "bash"});
  EXPECT_EQ(json::dumps_pretty(openai_shim(schemas)) + "\n",
            testing::read_file(kGolden / "openai_tool_schemas.json"));
  EXPECT_EQ(json::dumps_pretty(generic_shim(schemas)) + "\n",
            testing::read_file(kGolden / "generic_tool_schemas.json"));
  EXPECT_EQ(OPENAI_TOOL_SCHEMAS(), openai_shim(TOOL_SCHEMAS()));
  EXPECT_EQ(GENERIC_TOOL_SCHEMAS(), generic_shim(TOOL_SCHEMAS()));
}

TEST(ToolRegistryTest, ShimEntriesOwnTheirCopies) {
  json::Json schemas = json::Json::array({{{"name", "a"}, {"description", "d"}}});
  json::Json openai = openai_shim(schemas);
  json::Json generic = generic_shim(schemas);
  openai[0]["description"] = "changed";
  generic[0]["function"]["description"] = "changed";
  EXPECT_EQ(schemas[0]["description"], "d");
  EXPECT_EQ(openai_shim(json::Json::array()), json::Json::array());
  EXPECT_EQ(generic_shim(json::Json::array()), json::Json::array());
  EXPECT_THROW(openai_shim(json::Json::array({"not a map"})), std::invalid_argument);
  EXPECT_EQ(generic_shim(json::Json::array({"x"})),
            json::parse(R"([{"type": "function", "function": "x"}])"));
}

TEST(ToolRegistryTest, KnowsTheBuiltInNamesAndFindsOnlyRegisteredTools) {
  const ToolMapping& mapping = TOOL_MAPPING();
  // Every schema name is a built-in name; submit_result is the one name without a schema.
  for (const json::Json& schema : TOOL_SCHEMAS()) {
    EXPECT_TRUE(mapping.contains(schema["name"].get<std::string>()));
  }
  EXPECT_EQ(TOOL_SCHEMAS().size() + 1, kToolNames.size());
  EXPECT_TRUE(mapping.contains("submit_result"));
  EXPECT_FALSE(mapping.contains("mcp__WyJmcyIsInJlYWQiXQ"));
  EXPECT_EQ(mapping.find("mcp__WyJmcyIsInJlYWQiXQ"), nullptr);

  const Tool* submit = mapping.find("submit_result");
  ASSERT_NE(submit, nullptr);
  EXPECT_EQ(submit->name, "submit_result");
  EXPECT_FALSE(submit->is_async());
}

TEST(ToolRegistryTest, RefusesUnknownOrDuplicateToolsAndKeepsTheFixedOrder) {
  auto tool = [](std::string name) {
    return Tool{std::move(name), SyncToolFunction([](const json::Json&, const RequestContext&) {
                  return std::string();
                })};
  };
  EXPECT_THROW(ToolMapping({tool("mcp__x")}), std::invalid_argument);
  EXPECT_THROW(ToolMapping({tool("view_file"), tool("view_file")}), std::invalid_argument);
  ToolMapping mapping({tool("start_goal"), tool("view_file"), tool("submit_result")});
  std::vector<std::string> names;
  for (const Tool& t : mapping.tools())
    names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"submit_result", "view_file", "start_goal"}));
  EXPECT_EQ(mapping.find("save_file"), nullptr);
}

// The tools of higher areas come in through register_tools: in the fixed order, each replacing an
// earlier one of its name, and only under a built-in name.
TEST(ToolRegistryTest, RegisteredToolsJoinTheMappingAndReplaceTheirNamesakes) {
  auto answering = [](std::string name, std::string answer) {
    return Tool{
        std::move(name),
        SyncToolFunction([answer](const json::Json&, const RequestContext&) { return answer; })};
  };
  const std::size_t before = TOOL_MAPPING().tools().size();
  EXPECT_EQ(TOOL_MAPPING().find("list_folder"), nullptr);
  register_tools({answering("list_folder", "first")});
  register_tools({answering("list_folder", "second"), answering("start_goal", "goal")});
  EXPECT_THROW(register_tools({answering("mcp__x", "no")}), std::invalid_argument);

  const ToolMapping& mapping = TOOL_MAPPING();
  EXPECT_EQ(mapping.tools().size(), before + 2);
  const Tool* listing = mapping.find("list_folder");
  ASSERT_NE(listing, nullptr);
  RequestContext context;
  EXPECT_EQ(std::get<SyncToolFunction>(listing->function)(json::Json::object(), context), "second");
  std::vector<std::string> names;
  for (const Tool& tool : mapping.tools())
    names.push_back(tool.name);
  std::vector<std::string> in_order;
  for (std::string_view name : kToolNames) {
    if (mapping.find(name) != nullptr) in_order.emplace_back(name);
  }
  EXPECT_EQ(names, in_order);
}

}  // namespace
}  // namespace vilmep::ai::tools
