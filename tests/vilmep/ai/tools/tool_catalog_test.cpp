/*
 * Compares the tool schemas with a stored golden list, checks the environment named in the shell
 * description and the rules for strict schemas, and samples the action templates. The golden test
 * passes a fixed environment so that its result does not depend on the host.
 */
#include "vilmep/ai/tools/tool_catalog.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "vilmep/confinement/shell_runs.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::ai::tools {
namespace {

namespace fs = std::filesystem;
const fs::path kCatalogGolden = fs::path(VILMEP_SOURCE_DIR) / "tests/vilmep/ai/tools/golden";

TEST(ToolCatalogTest, SchemasMatchTheGoldenListByteForByte) {
  // The golden file ends with a newline that dumps_pretty does not write.
  EXPECT_EQ(json::dumps_pretty(build_tool_schemas({"Linux", "bash"})) + "\n",
            testing::read_file(kCatalogGolden / "tool_schemas.json"));
}

TEST(ToolCatalogTest, ShellDescriptionsNameTheDetectedEnvironment) {
  Environment environment = detect_environment();
  const json::Json& schemas = TOOL_SCHEMAS();
  EXPECT_EQ(schemas, build_tool_schemas(environment));
  // The index is the shell tool's place in the list, so reordering the schemas breaks this check.
  EXPECT_EQ(build_tool_schemas({"Plan 9", "rc"})[6]["description"],
            "Executes a shell command and returns its output. Environment: OS=Plan 9, shell=rc. "
            "Not all commands are allowed, you will be informed if you attempt to execute a "
            "disallowed command.");
}

TEST(ToolCatalogTest, EveryStrictSchemaRequiresAllItsParameters) {
  int strict = 0;
  for (const json::Json& schema : TOOL_SCHEMAS()) {
    SCOPED_TRACE(schema["name"].get<std::string>());
    const json::Json& parameters = schema["parameters"];
    EXPECT_EQ(parameters["additionalProperties"], false);
    if (!schema.contains("strict")) continue;
    ++strict;
    json::Json names = json::Json::array();
    for (auto it = parameters["properties"].begin(); it != parameters["properties"].end(); ++it) {
      names.push_back(it.key());
    }
    // Arrays compare in order, so "required" must list the names as "properties" does.
    EXPECT_EQ(parameters["required"], names);
  }
  // Schemas without "strict" are skipped above; the count catches one that loses the key.
  EXPECT_EQ(strict, 13);
}

TEST(ToolCatalogTest, ActionTemplatesByTool) {
  EXPECT_EQ(tool_action("remove_file"), "deleting {file}");
  EXPECT_EQ(tool_action("pattern_substitute"), tool_action("patch_file"));
  EXPECT_EQ(tool_action("restricted_shell"), "executing `{cmd}`");
  // An empty text means the tool has no action template.
  EXPECT_EQ(tool_action("set_effort_estimate"), "");
  EXPECT_EQ(tool_action("start_goal"), "");
  EXPECT_EQ(tool_action("invoke_mcp_tool"), "");
}

}  // namespace
}  // namespace vilmep::ai::tools
