// A whole goal in a project on a FUSE file system (bindfs, as sshfs), which cannot swap two names
// at once nor rename without replacing: its checkpoint, a tool's write, a confined command's
// write (what it replaces kept) and its commit, through the driver, the real tools, shell,
// bubblewrap overlays and git. bindfs is mounted as root: elsewhere the test is skipped.
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/kept_files.hpp"
#include "tests/vilmep/confinement/test_mounts.hpp"
#include "tests/vilmep/goal_pipeline/goal_workflow_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

class GoalOnFuse : public GoalWorkflowTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "bindfs is mounted as root";
    git_.init(root());
    write_file(root() / ".gitignore", ".vilmep/\n");
    git({"add", ".gitignore"});
    git({"commit", "-q", "-m", "ignore"});
    if (const std::string why = through_bindfs(root(), root(), fuse_); !why.empty())
      GTEST_SKIP() << why;
  }

  Mounted fuse_;
};

TEST_F(GoalOnFuse, ItsCheckpointToolWriteCommandWriteAndCommitAllLand) {
  models_.plan = proposal_plan({"hello.txt"}, 1);
  models_.writes = {save("hello.txt", "hi\n"), shell("echo formatted >> README")};
  models_.deltas = json::Json::array({delta("hello.txt", "Added the greeting.")});
  run_goal("Greet #full-auto #commit #yolo");
  ASSERT_EQ(status(), GoalStatus::SUCCESS) << said();
  const std::string id = issue().checkpoint_id.get().value_or("");
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(fs::is_directory(root() / ".vilmep/checkpoints" / id));
  EXPECT_EQ(read_file(root() / "hello.txt"), "hi\n");
  EXPECT_EQ(read_file(root() / "README"), "readme\nformatted\n");
  EXPECT_EQ(kept_copy(root(), "replaced", "README"), "readme\n");
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "README\nhello.txt\n");
  EXPECT_EQ(git({"status", "--porcelain", "--", "README", "hello.txt"}), "");
}

}  // namespace
}  // namespace vilmep::testing
