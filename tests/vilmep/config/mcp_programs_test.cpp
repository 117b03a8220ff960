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

// A server that runs the project's code one way or another: each change to a file that decides
// what it runs changes the digest, a change elsewhere in the project does not.
TEST(McpProgramFiles, EveryProjectFileAServerRunsCountsAndNoOther) {
  struct Case {
    std::string name;
    std::string record;   // JSON: command, args, env
    std::string changed;  // the file written again (or made) to change what runs
  };
  const std::vector<Case> cases = {
      {"a script run by an interpreter", R"({"command": "python3", "args": ["server.py"]})",
       "server.py"},
      {"a program of the project", R"({"command": "./tools/server.sh", "args": []})",
       "tools/server.sh"},
      {"node and a script", R"({"command": "node", "args": ["server.js", "--port=3"]})",
       "server.js"},
      {"a package run as a module", R"({"command": "python3", "args": ["-m", "pkg.main"]})",
       "pkg/main.py"},
      {"a package that appears for npx", R"({"command": "npx", "args": ["-y", "some-tool@2"]})",
       "node_modules/some-tool/index.js"},
      {"a PATH into the project", R"({"command": "server-tool", "args": [],
         "env": {"PATH": "./tools:/usr/bin:/bin"}})",
       "tools/helper"},
      {"NODE_OPTIONS that load a project file", R"({"command": "node", "args": [],
         "env": {"NODE_OPTIONS": "--require ./x.js"}})",
       "x.js"},
      {"a file named after an equals sign",
       R"({"command": "node", "args": ["--config=conf.json"]})", "conf.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    write_file(root / "README", "readme\n");
    write_file(root / "server.py", "print()\n");
    write_file(root / "server.js", "1\n");
    write_file(root / "x.js", "1\n");
    write_file(root / "conf.json", "{}\n");
    write_file(root / "pkg/main.py", "1\n");
    write_program(root / "tools/server.sh", "#!/bin/sh\n");
    write_program(root / "tools/server-tool", "#!/bin/sh\n");
    write_file(root / "tools/helper", "1\n");
    const json::Json record = json::parse(c.record);
    const std::string before = program_files_digest(record, root.path());
    write_file(root / "README", "changed elsewhere\n");
    EXPECT_EQ(program_files_digest(record, root.path()), before) << "the control";
    write_file(root / c.changed, "changed\n");
    EXPECT_NE(program_files_digest(record, root.path()), before);
  }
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
