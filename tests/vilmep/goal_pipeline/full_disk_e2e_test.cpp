// A goal in a project on a small disk that the goal's own command fills, through the driver, the
// real tools, shell, bubblewrap overlays and git: every file the goal left is still named, and
// where git can no longer read the project for want of room, the full disk is named as the cause.
// The disk is a tmpfs mounted over the project, which needs root: elsewhere the test is skipped.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include "vilmep/config/settings_store.hpp"

#include "tests/vilmep/goal_pipeline/goal_workflow_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The project lies on a file system of 24 MiB of its own, holding a committed api.py.
class SmallDisk : public GoalWorkflowTest {
 protected:
  void SetUp() override {
    if (!fresh_disk())
      GTEST_SKIP() << "a small file system cannot be mounted here: " << std::strerror(errno);
  }
  void TearDown() override {
    if (mounted_) ::umount2(root().c_str(), MNT_DETACH);
  }

  // Mounts an empty file system over the project, in place of the one before, and makes the
  // repository anew; false (errno says why) when it cannot be mounted.
  bool fresh_disk() {
    if (mounted_) ::umount2(root().c_str(), MNT_DETACH);
    mounted_ = ::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=24m") == 0;
    if (!mounted_) return false;
    git_.init(root());
    write_file(root() / ".gitignore", ".vilmep/\n");
    write_file(root() / ".vilmepignore", "");
    write_file(root() / "api.py", "def get():\n    pass\n");
    git({"add", "-A"});
    git({"commit", "-q", "-m", "api"});
    return true;
  }

  bool mounted_ = false;
};

// The model saves a small file, then its command writes 16 MiB that git has no room to store:
// both files are named in what the goal lists, committed or not, and the commit's failure says
// the disk is full.
TEST_F(SmallDisk, AGoalThatFillsTheDiskNamesEveryFileItLeftAndTheFullDisk) {
  struct Case {
    std::string what;
    bool tests_fail;
  };
  for (const Case& c : {Case{"committed", false}, Case{"the tests fail", true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fresh_disk());
    write_file(root() / ".vilmeprc",
               c.tests_fail
                   ? R"({"dev_rate": 62.5, "testing": {"enabled": true, "command": "exit 3"}})"
                   : R"({"dev_rate": 62.5})");
    config::load_project_config();
    models_.failing =
        c.tests_fail ? std::set<std::string>{"FailedTestFilesList"} : std::set<std::string>{};
    models_.plan = proposal_plan({"made.txt", "big.bin"}, 1);
    models_.writes = {{"save_file", {{"filepath", "made.txt"}, {"contents", "made\n"}}},
                      {"unrestricted_shell",
                       {{"command", "head -c 16777216 /dev/urandom > big.bin"},
                        {"reason", "as planned"}}}};
    models_.deltas = json::Json::array({delta("made.txt", "Made it."), delta("big.bin", "Data.")});
    const std::string head = git({"rev-parse", "HEAD"});
    run_goal("Make the data #full-auto #commit #yolo");
    std::string said;
    for (const Printed& p : app_.printed)
      said += p.text + "\n";
    ASSERT_TRUE(fs::exists(root() / "big.bin")) << said;
    EXPECT_EQ(fs::file_size(root() / "big.bin"), 16u << 20);
    EXPECT_EQ(git({"rev-parse", "HEAD"}), head);
    EXPECT_THAT(said, Not(HasSubstr("could not be read through git"))) << said;
    if (c.tests_fail) {
      EXPECT_EQ(status(), GoalStatus::FAILURE) << said;
      EXPECT_THAT(get_workflow_state().goal_left_changed,
                  HasSubstr("\n  - big.bin (new: restoring deletes it)"))
          << said;
      EXPECT_THAT(get_workflow_state().goal_left_changed,
                  HasSubstr("\n  - made.txt (new: restoring deletes it)"));
    } else {
      EXPECT_EQ(status(), GoalStatus::SUCCESS) << said;
      EXPECT_TRUE(printed({"\nbig.bin", "blue"})) << said;
      EXPECT_TRUE(printed({"\nmade.txt", "blue"})) << said;
      EXPECT_THAT(said, HasSubstr("the disk that holds the project is full")) << said;
      EXPECT_TRUE(printed({"\nTask completed; its changes are not committed.", "yellow"}));
    }
  }
}

}  // namespace
}  // namespace vilmep::testing
