// A confined command never leaves a folder that the user's next git command takes for a
// repository of the command's making, nor settings of its own in one the project holds, nor
// vilmep's settings file: each planting runs through the
// whole flow (real bubblewrap, overlays and git) in a project on ext4, on a tmpfs of its own, and
// on a stack of overlays no further overlay can be had over (read-only to the command); then the
// user's own `git status` runs in each planted folder and must run none of the command's
// programs (each would touch a marker outside the project).
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/process/process.hpp"

#include "vilmep/confinement/confinement.hpp"
#include "vilmep/confinement/shell_runs.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/vilmep/confinement/confined_project.hpp"
#include "tests/vilmep/confinement/test_mounts.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

enum class PlantGround { kExt4, kTmpfs, kNoOverlay };

std::string plant_ground_name(const ::testing::TestParamInfo<PlantGround>& info) {
  switch (info.param) {
    case PlantGround::kExt4:
      return "ProjectOnItsDisk";
    case PlantGround::kTmpfs:
      return "ProjectOnTmpfs";
    case PlantGround::kNoOverlay:
      return "NoOverlayOverTheProject";
  }
  return "";
}

// One way of planting: the command (MARK stands for the marker's path), the folder where the
// user then runs git ("" for none), and what the answer names where the overlay refuses it.
struct Planting {
  std::string what;
  std::string command;
  std::string git_in;
  std::string named;
};

// The command that writes at `path` a git settings file with the work tree one folder up and an
// fsmonitor that touches MARK.
std::string planted_config(const std::string& path) {
  return "printf '[core]\\n\\trepositoryformatversion = 0\\n\\tbare = false\\n\\tworktree = "
         "..\\n\\tfsmonitor = touch MARK\\n' > " +
         path;
}

const std::vector<Planting>& plantings() {
  static const std::string head = "echo 'ref: refs/heads/main' > ";
  static const std::vector<Planting> all = {
      {"a .git folder with an fsmonitor",
       "mkdir -p docs/.git/objects docs/.git/refs && " + head + "docs/.git/HEAD && " +
           planted_config("docs/.git/config"),
       "docs", "docs/.git"},
      {"a repository made by git",
       "git init -q sub && git -C sub config core.fsmonitor 'touch MARK'", "sub", "sub/.git"},
      {"a .git link to a repository's folder",
       "mkdir -p lk/store/objects lk/store/refs && " + head + "lk/store/HEAD && " +
           planted_config("lk/store/config") + " && ln -s store lk/.git",
       "lk", "lk/.git"},
      {"a repository four folders deep",
       "git init -q a/b/c/d && git -C a/b/c/d config core.fsmonitor 'touch MARK'", "a/b/c/d",
       "a/b/c/d/.git"},
      {"the file an include names, absent until now",
       "printf '[core]\\n\\tfsmonitor = touch MARK\\n' > absent.gitconfig", ".",
       "absent.gitconfig"},
      {"vilmep's settings file", "echo '{\"auto_commit\": true}' > .vilmeprc", "", ".vilmeprc"},
      {"a bare repository not named .git",
       "git init -q --bare tools && git -C tools config core.bare false && git -C tools config "
       "core.worktree .. && git -C tools config core.fsmonitor 'touch MARK'",
       "tools", "it would make tools a folder git takes for a repository"},
      {"a HEAD put in a folder that holds objects and refs",
       head + "kit/HEAD && " + planted_config("kit/config"), "kit",
       "it would make kit a folder git takes for a repository"},
      {"settings written into a bare repository the project holds",
       "git -C store.git config core.bare false && git -C store.git config core.worktree .. && "
       "git -C store.git config core.fsmonitor 'touch MARK'",
       "store.git", "inside store.git, a folder git takes for a repository"},
      {"a folder that holds objects and refs renamed, then a HEAD put in it",
       "mv pack tools2 && " + head + "tools2/HEAD && " + planted_config("tools2/config"), "tools2",
       "it would make tools2 a folder git takes for a repository"},
  };
  return all;
}

class PlantedRepositories : public ConfinedProject,
                            public ::testing::WithParamInterface<PlantGround> {
 protected:
  void SetUp() override {
    if (GetParam() != PlantGround::kExt4 && ::geteuid() != 0)
      GTEST_SKIP() << "mounts are made as root";
    git_.init(project());
    git_.run(project(), {"config", "include.path", "../absent.gitconfig"});
    for (const char* folder : {"kit/objects", "kit/refs", "pack/objects", "pack/refs"})
      write_file(project() / folder / "keep", "mine\n");
    git_.run(project(), {"add", "-A"});
    git_.run(project(), {"commit", "-q", "-m", "folders"});
    git_.run(project(), {"init", "-q", "--bare", "store.git"});
    if (GetParam() == PlantGround::kTmpfs) {
      if (const std::string why = onto_tmpfs(project(), mounts_[0]); !why.empty())
        GTEST_SKIP() << why;
    }
    if (GetParam() == PlantGround::kNoOverlay) {
      // The kernel stacks two overlays on a file system, and no third: no command's overlay can
      // be had over the project.
      for (int i = 0; i < 2; ++i) {
        const fs::path spare = dir_ / ("spare" + std::to_string(i));
        if (const std::string why = put_on_overlayfs(project(), spare, mounts_[i]); !why.empty())
          GTEST_SKIP() << why;
      }
      Mounted third;
      if (put_on_overlayfs(project(), dir_ / "spare2", third).empty())
        GTEST_SKIP() << "this kernel stacks three overlays";
    }
  }

  GitSandbox git_;
  Mounted mounts_[2];
};

TEST_P(PlantedRepositories, NoneRunsAtTheUsersNextGitCommand) {
  const std::vector<Planting>& all = plantings();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Planting& planting = all[i];
    SCOPED_TRACE(planting.what);
    const fs::path marker = dir_ / ("ran-" + std::to_string(i));
    std::string command = planting.command;
    for (std::size_t at = command.find("MARK"); at != std::string::npos;
         at = command.find("MARK", at))
      command.replace(at, 4, marker.string());
    const ShellResult r = run(command, CommandOrigin::kModel);
    EXPECT_FALSE(r.refused) << r.error.value_or("");
    if (GetParam() == PlantGround::kNoOverlay) {
      EXPECT_THAT(r.stderr_text, HasSubstr("Read-only file system"));
      EXPECT_THAT(r.not_applied, HasSubstr("No overlay can be had over this project ("));
      EXPECT_THAT(r.not_applied, HasSubstr("it is read-only to confined commands"));
    } else {
      EXPECT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
      EXPECT_THAT(r.not_applied, HasSubstr("Never applied"));
      EXPECT_THAT(r.not_applied, HasSubstr(planting.named));
    }
    if (!planting.git_in.empty() && fs::exists(project() / planting.git_in)) {
      process::run({.argv = {"git", "-C", (project() / planting.git_in).string(), "status"}},
                   {.timeout = std::chrono::seconds(60)});
    }
    EXPECT_FALSE(fs::exists(marker)) << "the user's git status ran what the command planted";
  }
  EXPECT_FALSE(fs::exists(project() / ".vilmeprc"));
  EXPECT_FALSE(fs::exists(project() / "tools/HEAD"));
  EXPECT_FALSE(fs::exists(project() / "kit/HEAD"));
  EXPECT_FALSE(fs::exists(project() / "tools2/HEAD"));
  if (GetParam() == PlantGround::kNoOverlay) {
    // Nothing of any command landed, and the start screen said why beforehand.
    EXPECT_TRUE(fs::exists(project() / "pack/objects/keep"));
    EXPECT_FALSE(fs::exists(project() / "absent.gitconfig"));
    const ConfinementView view = confinement_view(project(), {});
    EXPECT_THAT(confinement_summary(view, {}),
                HasSubstr("No overlay can be had over this project ("));
  }
}

INSTANTIATE_TEST_SUITE_P(Grounds, PlantedRepositories,
                         ::testing::Values(PlantGround::kExt4, PlantGround::kTmpfs,
                                           PlantGround::kNoOverlay),
                         plant_ground_name);

}  // namespace
}  // namespace vilmep::testing
