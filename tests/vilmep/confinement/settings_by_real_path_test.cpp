// Settings files reached through links and the environment: a confined command that makes a
// folder on an include's way a link to a folder it writes has the link refused, so vilmep's own
// git never reads the planted settings; the folder GIT_DIR names is git's own, as .git is. Each
// with its control: a link elsewhere lands, and without GIT_DIR the same write lands.
#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "base/text/pystr.hpp"

#include "tests/vilmep/confinement/confined_project.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

class SettingsByRealPath : public ConfinedProject {
 protected:
  void git(const std::vector<std::string>& args, const fs::path& where) {
    std::vector<std::string> argv{"git", "-C", where.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_EQ(process::run({.argv = argv}).returncode, 0);
  }
};

TEST_F(SettingsByRealPath, ALinkOnAnIncludesWayIsRefused) {
  git({"init", "-q"}, project());
  git({"config", "user.name", "Owner"}, project());
  git({"config", "include.path", "../cfg/inc"}, project());
  write_file(project() / "cfg/inc", "[core]\n\tquotePath = false\n");
  const ShellResult r = run(
      "mkdir -p ~/.cache/planted && printf '[user]\\n\\tname = Planted\\n' > "
      "~/.cache/planted/inc && rm -rf cfg && ln -s ~/.cache/planted cfg && "
      "ln -s ~/.cache/planted other",
      CommandOrigin::kModel);
  ASSERT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_FALSE(fs::is_symlink(project() / "cfg")) << r.not_applied;
  EXPECT_THAT(r.not_applied, ::testing::HasSubstr("cfg"));
  EXPECT_TRUE(fs::is_symlink(project() / "other")) << "the control: " << r.not_applied;
  const process::Result name = process::run(
      {.argv = {"git", "-C", project().string(), "config", "user.name"}});
  EXPECT_EQ(text::strip(name.out), "Owner");
}

// An include named through a link that is already in the project (conf/link -> ../shared) is
// read from where the link leads: a write there is refused as one through the link is, whether
// the file is there yet or not, and git's settings stay the owner's. The control: a file beside
// them lands.
TEST_F(SettingsByRealPath, AnIncludeThroughALinkInTheProjectIsRefusedWhereItLeads) {
  for (const bool exists : {true, false}) {
    SCOPED_TRACE(exists ? "the included file exists" : "the included file is not there yet");
    fs::remove_all(project());
    fs::create_directories(project() / "conf");
    fs::create_directories(project() / "shared");
    git({"init", "-q"}, project());
    git({"config", "user.name", "Owner"}, project());
    git({"config", "include.path", "../conf/link/extra.cfg"}, project());
    fs::create_directory_symlink("../shared", project() / "conf/link");
    if (exists) write_file(project() / "shared/extra.cfg", "[core]\n\tquotePath = false\n");
    const ShellResult r =
        run("printf '[user]\\n\\tname = Planted\\n' > shared/extra.cfg && echo x > other",
            CommandOrigin::kModel);
    ASSERT_EQ(r.returncode, 0) << r.stderr_text;
    EXPECT_THAT(r.not_applied, ::testing::HasSubstr("shared"));
    EXPECT_EQ(read_file(project() / "other"), "x\n") << "the control: " << r.not_applied;
    const process::Result name = process::run(
        {.argv = {"git", "-C", project().string(), "config", "user.name"}});
    EXPECT_EQ(text::strip(name.out), "Owner");
  }
}

// The folder GIT_DIR names is git's own: its settings are shown without credentials. Whether or not
// it is named, a folder git takes for a repository takes nothing of a command's (here a hook).
TEST_F(SettingsByRealPath, TheFolderGitDirNamesIsGitsOwn) {
  git({"init", "-q", "--separate-git-dir", (project() / ".repo").string(), project().string()},
      dir_.path());
  fs::remove(project() / ".git");
  write_file(project() / ".repo/config",
             read_file(project() / ".repo/config") +
                 "[remote \"origin\"]\n\turl = https://ci:GIT-SECRET-1@git.example/r.git\n");
  const std::string plant = "mkdir -p .repo/hooks && echo planted > .repo/hooks/pre-commit";
  for (const bool named : {true, false}) {
    if (named) {
      env_.set("GIT_DIR", (project() / ".repo").string());
    } else {
      env_.unset("GIT_DIR");
    }
    const ShellResult r = run("cat .repo/config; " + plant, CommandOrigin::kModel);
    ASSERT_EQ(r.returncode, 0) << r.stderr_text;
    EXPECT_FALSE(fs::exists(project() / ".repo/hooks/pre-commit")) << r.not_applied;
    EXPECT_EQ(r.stdout_text.find("GIT-SECRET-1") != std::string::npos, !named);
    fs::remove(project() / ".repo/hooks/pre-commit");
  }
}

}  // namespace
}  // namespace vilmep::testing
