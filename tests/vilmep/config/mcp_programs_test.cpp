#include "vilmep/config/mcp_programs.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/process/program_table.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep::config {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

void write_program(const fs::path& path, const std::string& text) {
  write_file(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(McpProgramFiles, TheProgramIsResolvedAsAShellFindsIt) {
  TempDir root;
  write_program(root / "tools/server-tool", "#!/bin/sh\n");
  write_file(root / "tools/not-a-program", "\n");
  const auto resolved = [&](const std::string& record) {
    return resolve_server_program(json::parse(record), root.path());
  };
  EXPECT_EQ(resolved(R"({"command": "server-tool", "env": {"PATH": "./tools:/usr/bin"}})"),
            root / "tools/server-tool");
  EXPECT_EQ(resolved(R"({"command": "./tools/server-tool"})"), root / "tools/server-tool");
  EXPECT_EQ(resolved(R"({"command": "not-a-program", "env": {"PATH": "tools"}})"), std::nullopt);
  EXPECT_EQ(resolved(R"({"command": "./missing"})"), std::nullopt);
  const std::optional<fs::path> sh = resolved(R"({"command": "sh", "env": {"PATH": "/bin"}})");
  EXPECT_EQ(sh, fs::path("/bin/sh"));
}

// Without a PATH of its own, a server's bare command is found only where vilmep finds its own
// programs: a program planted in a folder a confined command may write never answers.
TEST(McpProgramFiles, ABareCommandIsFoundOnlyInTrustedFolders) {
  TempDir root;
  write_program(root / "bin/sh", "#!/bin/sh\n");
  write_program(root / "bin/planted", "#!/bin/sh\n");
  const char* own = std::getenv("PATH");
  const std::string before = own != nullptr ? own : std::string(process::kDefaultSearchPath);
  const std::string path = (root / "bin").string() + ":/usr/bin:/bin";
  testing::ScopedEnv env;
  env.set("PATH", path);
  process::set_up_programs({.path = path, .writable_folders = {root.path().string()}});
  const auto resolved = [&](const std::string& record) {
    return resolve_server_program(json::parse(record), root.path());
  };
  const std::optional<fs::path> sh = resolved(R"({"command": "sh"})");
  ASSERT_TRUE(sh.has_value());
  EXPECT_NE(*sh, root / "bin/sh");
  EXPECT_EQ(resolved(R"({"command": "planted"})"), std::nullopt);
  // A PATH the server's entry names is its own, shown with it: followed as a shell would.
  EXPECT_EQ(resolved(R"({"command": "planted", "env": {"PATH": "bin"}})"), root / "bin/planted");
  process::set_up_programs({.path = before});
}

}  // namespace
}  // namespace vilmep::config
