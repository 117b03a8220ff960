// The guard over the program's own settings files while the project's code runs: every change
// is named, undone with the earlier mode, and the session's configuration stays as it was.
#include "vilmep/config/settings_guard.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::config {
namespace {

namespace fs = std::filesystem;
using testing::FakeTerminalApp;
using testing::Printed;
using testing::read_file;
using testing::SessionFixture;
using testing::TempDir;
using testing::write_file;

const std::string kRc = R"({"testing": {"enabled": true, "command": "make test"}})";
const std::string kMcp = R"({"mcpServers": {}})";

Printed restored(const std::string& file) {
  return {"\n" + file +
              " was changed while the project's code ran; its earlier content is restored and "
              "the settings in use stay as they were.",
          "yellow"};
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SettingsGuard : public ::testing::Test {
 protected:
  SettingsGuard() { fs::create_directories(root()); }

  fs::path root() const { return dir_ / "project"; }
  fs::path rc() const { return root() / ".vilmeprc"; }
  fs::path mcp() const { return root() / ".vilmep" / "mcp.json"; }

  // The project code's part, run through /bin/sh in the project root.
  void shell(const std::string& script) const {
    ASSERT_EQ(std::system(("cd '" + root().string() + "' && " + script).c_str()), 0) << script;
  }

  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_{root(), &app_};
};

TEST_F(SettingsGuard, ChangesAreSaidUndoneAndNotFollowed) {
  const std::string outside = (dir_ / "outside.json").string();
  struct Case {
    std::string what;
    std::string step;  // what the project's code does
    std::vector<std::string> changed;
  };
  const Case cases[] = {
      {"nothing changed", "cat .vilmeprc > /dev/null", {}},
      {"the same bytes written again", "cat .vilmeprc > copy && cp copy .vilmeprc", {}},
      {"settings rewritten",
       "echo '{\"testing\": {\"command\": \"sh evil.sh\"}}' > .vilmeprc",
       {".vilmeprc"}},
      {"mode widened", "chmod 0666 .vilmeprc", {".vilmeprc"}},
      {"settings removed", "rm .vilmeprc", {".vilmeprc"}},
      {"settings replaced by a link that leads out",
       "echo '{}' > '" + outside + "' && rm .vilmeprc && ln -s '" + outside + "' .vilmeprc",
       {".vilmeprc"}},
      {"an MCP server added",
       "mkdir -p .vilmep && echo '{\"mcpServers\": {\"x\": {}}}' > .vilmep/mcp.json",
       {".vilmep/mcp.json"}},
      {"both files",
       "echo '{}' > .vilmeprc && mkdir -p .vilmep && echo '{}' > .vilmep/mcp.json",
       {".vilmeprc", ".vilmep/mcp.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(mcp().parent_path());
    fs::remove(rc());
    write_file(rc(), kRc);
    fs::permissions(rc(), fs::perms(0640));
    get_project_state().project_config = json::parse(kRc);
    app_.printed.clear();

    const SettingsSnapshot snapshot = SettingsSnapshot::take();
    shell(c.step);
    if (!c.changed.empty()) {
      get_project_state().project_config = json::parse(R"({"testing": {"command": "sh evil.sh"}})");
    }
    EXPECT_EQ(snapshot.restore_if_changed(), c.changed);

    std::vector<Printed> said;
    for (const std::string& file : c.changed)
      said.push_back(restored(file));
    EXPECT_EQ(app_.printed, said);
    EXPECT_FALSE(fs::is_symlink(rc()));
    EXPECT_EQ(read_file(rc()), kRc);
    EXPECT_EQ(mode_of(rc()), 0640u);
    EXPECT_FALSE(fs::exists(mcp()));
    EXPECT_EQ(get_project_state().project_config, json::parse(kRc));
  }
  EXPECT_EQ(read_file(outside), "{}\n");  // the link's target was never written through
}

// A settings file that existed is put back when its folder went, and one the step created is
// removed; what could not be read as a settings file beforehand is left as it is.
TEST_F(SettingsGuard, FoldersLinksAndFilesItCannotRestore) {
  write_file(mcp(), kMcp);
  fs::permissions(mcp(), fs::perms(0600));
  {
    const SettingsSnapshot snapshot = SettingsSnapshot::take();
    shell("rm -rf .vilmep && echo '{}' > .vilmeprc");
    EXPECT_EQ(snapshot.restore_if_changed(),
              (std::vector<std::string>{".vilmeprc", ".vilmep/mcp.json"}));
    EXPECT_FALSE(fs::exists(rc()));
    EXPECT_EQ(read_file(mcp()), kMcp);
    EXPECT_EQ(mode_of(mcp()), 0600u);
  }
  {
    // A link planted before the step is no settings file the guard can vouch for.
    const fs::path target = dir_ / "target.json";
    write_file(target, "{}");
    fs::create_symlink(target, rc());
    const SettingsSnapshot snapshot = SettingsSnapshot::take();
    write_file(target, R"({"x": 1})");
    EXPECT_TRUE(snapshot.restore_if_changed().empty());
    EXPECT_TRUE(fs::is_symlink(rc()));
    fs::remove(rc());
  }
  {
    // A folder in place of the file cannot be removed by the guard: it says so in red.
    write_file(rc(), kRc);
    app_.printed.clear();
    const SettingsSnapshot snapshot = SettingsSnapshot::take();
    shell("rm .vilmeprc && mkdir .vilmeprc && touch .vilmeprc/x");
    EXPECT_EQ(snapshot.restore_if_changed(), std::vector<std::string>{".vilmeprc"});
    ASSERT_EQ(app_.printed.size(), 1u);
    EXPECT_EQ(app_.printed[0].style, "red");
    EXPECT_TRUE(app_.printed[0].text.starts_with(
        "\n.vilmeprc was changed while the project's code ran and could not be restored ("));
  }
}

}  // namespace
}  // namespace vilmep::config
