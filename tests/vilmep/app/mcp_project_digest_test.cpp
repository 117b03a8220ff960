// What a yes to running a project's MCP servers unconfined covers: every form by which a server's
// interpreter loads code from the project changes the digest, whatever git ignores; what no server
// loads from the project does not (vilmep's own folder and settings file, the repository's
// folder). Past its bound the record says why and never repeats.
#include "vilmep/app/internal/mcp_project_digest.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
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
  write_file(root / ".gitignore",
             "build/\nnode_modules/\n.venv/\n*.log\ndist/\n__pycache__/\nenv/\n.npmrc\n.cache/\n");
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
      {"the file its arguments name in the ignored dist/", "dist/index.js", true},
      {"byte-code in an ignored __pycache__", "__pycache__/helper.cpython-311.pyc", true},
      {"a module in the ignored build/lib", "build/lib/helper.py", true},
      {"a .pth in the ignored env/", "env/lib/python3.11/site-packages/x.pth", true},
      {"an ignored .npmrc", ".npmrc", true},
      {"the file an ignored .npmrc requires", ".cache/r.js", true},
      {"an ignored log", "server.log", true},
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

// A project past the bound cannot be watched: the record says why, its digest never repeats, and
// a yes kept with it never holds.
TEST(McpProjectDigest, PastItsBoundTheRecordSaysWhyAndNeverRepeats) {
  const TempDir root;
  for (int i = 0; i < 5; ++i)
    write_file(root / ("m" + std::to_string(i) + ".py"), "x = 1\n");
  const McpProjectFiles within = mcp_project_files(root.path(), 100);
  EXPECT_EQ(within.unwatched, "");
  EXPECT_EQ(within.files.size(), 5U);
  EXPECT_EQ(mcp_project_files(root.path(), 100).digest, within.digest);

  const McpProjectFiles past = mcp_project_files(root.path(), 3);
  EXPECT_THAT(past.unwatched, ::testing::HasSubstr("more than 3 files and folders"));
  EXPECT_NE(mcp_project_files(root.path(), 3).digest, past.digest);
}

// The record kept with a yes names what changed since, and is used only for that yes's digest.
TEST(McpProjectDigest, TheKeptRecordNamesWhatChangedSinceTheYes) {
  const TempDir root;
  fs::create_directories(root / ".vilmep");
  write_file(root / "a.py", "a\n");
  write_file(root / "b.py", "b\n");
  const McpProjectFiles yes = mcp_project_files(root.path());
  keep_mcp_project_files(root.path(), yes);
  write_file(root / "b.py", "planted\n");
  write_file(root / "dist/c.js", "new\n");
  fs::remove(root / "a.py");
  const std::optional<McpProjectFiles> kept = kept_mcp_project_files(root.path(), yes.digest);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(changed_project_files(*kept, mcp_project_files(root.path())),
            (std::vector<std::string>{"a.py", "b.py", "dist/c.js"}));
  EXPECT_FALSE(kept_mcp_project_files(root.path(), "another").has_value());
}

}  // namespace
}  // namespace vilmep
