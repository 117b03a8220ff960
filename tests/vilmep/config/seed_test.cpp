/*
 * Checks the two functions that write a new project's default settings and ignore files. Both take
 * the project root and the app from the active session, so a SessionFixture must exist before they
 * are called. A created file is announced through the app; an existing entry is left alone without
 * a message, and a failed write goes to the log as a warning. The written ignore file is also read
 * back through the loader to check its patterns.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/config/config_seed.hpp"
#include "vilmep/config/ignore_defaults.hpp"
#include "vilmep/config/ignore_seed.hpp"
#include "vilmep/config/settings_store.hpp"

#include "tests/build_paths.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/session_fixture.hpp"

namespace vilmep::config {
namespace {

namespace fs = std::filesystem;
using testing::FakeTerminalApp;
using testing::LogCapture;
using testing::Printed;
using testing::read_file;
using testing::SessionFixture;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

const fs::path kGolden = fs::path(VILMEP_SOURCE_DIR) / "tests/vilmep/config/golden";

// The literal ends at the closing brace without a newline, so its 21 lines contain the 20 newlines
// counted below.
constexpr std::string_view kSeededRc = R"({
  "linting": {
    "enabled": false,
    "check": "",
    "fix": ""
  },
  "testing": {
    "enabled": false,
    "command": ""
  },
  "building": {
    "enabled": false,
    "command": ""
  },
  "auto_commit": false,
  "dev_rate": null,
  "ignore_files": [
    ".vilmepignore",
    ".gitignore"
  ]
})";

class Seeds : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeTerminalApp app_;
  // Must be declared after dir_ and app_: members are built in declaration order, and this one
  // uses both.
  SessionFixture session_{dir_.path(), &app_};
};

TEST_F(Seeds, ConfigSeedWritesTheDefaultFileOnce) {
  config_seed();
  EXPECT_EQ(read_file(dir_ / ".vilmeprc"), kSeededRc);
  EXPECT_EQ(std::count(kSeededRc.begin(), kSeededRc.end(), '\n'), 20);
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nCreated " + (dir_ / ".vilmeprc").string(), "green"}}));
  // The replacement is cut-off JSON on purpose: a second run must keep even a file that does not
  // parse.
  write_file(dir_ / ".vilmeprc", "{\"auto_commit\": true");
  config_seed();
  EXPECT_EQ(read_file(dir_ / ".vilmeprc"), "{\"auto_commit\": true");
  EXPECT_EQ(app_.printed.size(), 1u);
}

TEST_F(Seeds, IgnoreSeedWritesTheDefaultsAndReadsBackAsTheirPatterns) {
  ignore_seed();
  const std::string text = read_file(dir_ / ".vilmepignore");
  EXPECT_EQ(text, read_file(kGolden / "vilmepignore.golden"));
  EXPECT_EQ(text, std::string(IGNORE_DEFAULTS) + "\n");
  EXPECT_EQ(IGNORE_DEFAULTS.size(), 3715u);
  EXPECT_EQ(std::count(IGNORE_DEFAULTS.begin(), IGNORE_DEFAULTS.end(), '\n'), 418);
  EXPECT_TRUE(text.starts_with("\n# Vilmep\n.vilmep/\n"));
  EXPECT_TRUE(text.ends_with("\n*.key\n\n"));
  EXPECT_EQ(app_.printed,
            (std::vector<Printed>{{"\nCreated " + (dir_ / ".vilmepignore").string(), "green"}}));

  const auto patterns = load_ignore_files(json::parse(R"([".vilmepignore"])"), dir_.path());
  // Fewer patterns than lines, since comments, blank lines and repeats are dropped on loading.
  ASSERT_EQ(patterns.size(), 317u);
  EXPECT_EQ(std::vector<std::string>(patterns.begin(), patterns.begin() + 3),
            (std::vector<std::string>{".vilmep/", ".vilmeprc", ".vilmepignore"}));
  EXPECT_EQ(patterns.back(), "*.der");
  for (const auto& p : patterns)
    EXPECT_FALSE(p.empty() || p.find('#') != std::string::npos) << p;
}

TEST_F(Seeds, AnythingAtThePathIsLeftAlone) {
  write_file(dir_ / ".vilmepignore", "");
  fs::create_directory(dir_ / ".vilmeprc");
  ignore_seed();
  config_seed();
  EXPECT_EQ(read_file(dir_ / ".vilmepignore"), "");
  EXPECT_TRUE(fs::is_directory(dir_ / ".vilmeprc"));
  fs::remove(dir_ / ".vilmepignore");
  // A link to a missing target looks absent to a check that follows links, and writing through it
  // would create nowhere. The link itself must count as an existing entry.
  fs::create_symlink(dir_ / "nowhere", dir_ / ".vilmepignore");
  ignore_seed();
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_TRUE(app_.printed.empty());
}

TEST(SeedFailures, AreWarningsNotErrors) {
  TempDir dir;
  write_file(dir / "file", "x");
  FakeTerminalApp app;
  SessionFixture session(dir / "file", &app);  // the project root is a plain file
  LogCapture log;
  // This order decides which warning is first in the log. Neither call may throw, although no file
  // can be created beneath a plain file.
  config_seed();
  ignore_seed();
  EXPECT_TRUE(app.printed.empty());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              StartsWith("WARNING Failed to create " + (dir / "file/.vilmeprc").string() + ": "));
  EXPECT_THAT(lines[1], StartsWith("WARNING Failed to create " +
                                   (dir / "file/.vilmepignore").string() + ": "));
}

}  // namespace
}  // namespace vilmep::config
