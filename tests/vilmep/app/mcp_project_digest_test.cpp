// What a yes to running a project's MCP servers unconfined covers: every form by which a server's
// interpreter loads code from the project changes the digest; what no server loads from the
// project does not (an ignored build output, vilmep's own folder and settings file, the
// repository's folder).
#include "vilmep/app/internal/mcp_project_digest.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/process/process.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(McpProjectDigest, EveryFileAServerCouldLoadCountsAndNoOther) {
  const TempDir root;
  ASSERT_EQ(process::run({.argv = {"git", "init", "-q", root.path().string()}}).returncode, 0);
  write_file(root / ".gitignore", "build/\nnode_modules/\n.venv/\n*.log\n");
  write_file(root / "server.py", "import helper\n");
  write_file(root / "helper.py", "x = 1\n");
  write_file(root / "node_modules/dep/index.js", "module.exports = 1;\n");
  const struct {
    const char* form;
    const char* file;
    bool counts;
  } forms[] = {
      {"a changed import", "helper.py", true},
      {"a new json.py beside the script", "json.py", true},
      {"a sourced shell file", "env.sh", true},
      {"require('./lib')", "lib/index.js", true},
      {"a changed dependency in ignored node_modules", "node_modules/dep/index.js", true},
      {"a new .npmrc with node-options", ".npmrc", true},
      {"a .pth in the ignored .venv", ".venv/lib/python3/site-packages/x.pth", true},
      {"a package in the ignored .venv", ".venv/lib/python3/site-packages/requests/__init__.py",
       true},
      {"a module a -c string imports", "server_tools.py", true},
      {"an ignored build output", "build/out.o", false},
      {"an ignored log", "server.log", false},
      {"vilmep's own folder", ".vilmep/mcp.json", false},
      {"vilmep's settings file", ".vilmeprc", false},
      {"the repository's folder", ".git/description", false},
  };
  for (const auto& f : forms) {
    const std::string before = mcp_project_digest(root.path());
    EXPECT_EQ(mcp_project_digest(root.path()), before) << f.form << ": the same twice";
    write_file(root / f.file, std::string("changed: ") + f.form + "\n");
    EXPECT_EQ(mcp_project_digest(root.path()) != before, f.counts) << f.form;
  }
  // A link counts as what it is, wherever it leads.
  const std::string before = mcp_project_digest(root.path());
  fs::create_symlink("/etc/hostname", root / "config.py");
  EXPECT_NE(mcp_project_digest(root.path()), before);
}

}  // namespace
}  // namespace vilmep
