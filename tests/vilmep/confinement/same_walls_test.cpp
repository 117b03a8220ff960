// Where no overlay's folders can lie in the project (a project on overlayfs, as in a container, or
// on FUSE, which cannot swap two names at once either) or another file system is mounted inside
// it (a volume at node_modules), a confined command keeps the walls it keeps in a plain project:
// no repository planted or changed at any depth, nothing of vilmep's own made, what it replaces
// or removes kept (ignored or not), the user's save during the command left standing. Each case
// runs in a plain project and in each of those (mounted here as root), real bubblewrap, overlays
// and git; and whether a machine can confine commands is not judged by where its temporary
// folder lies, nor a full disk remembered once it has room again, and a disk too full for a
// command's overlay is that command not run, never written directly.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/aio/aio.hpp"
#include "base/process/process.hpp"

#include "vilmep/confinement/confinement.hpp"
#include "vilmep/confinement/shell_runs.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/vilmep/confinement/confined_project.hpp"
#include "tests/vilmep/confinement/gated_run.hpp"
#include "tests/vilmep/confinement/small_disk.hpp"
#include "tests/vilmep/confinement/test_mounts.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

enum class Ground { kPlain, kOnOverlayfs, kMountInside, kOnBindfs };

std::string ground_name(const ::testing::TestParamInfo<Ground>& info) {
  switch (info.param) {
    case Ground::kPlain:
      return "PlainProject";
    case Ground::kOnOverlayfs:
      return "ProjectOnOverlayfs";
    case Ground::kMountInside:
      return "VolumeInsideTheProject";
    case Ground::kOnBindfs:
      return "ProjectOnFuse";
  }
  return "";
}

class SameWalls : public ConfinedProject, public ::testing::WithParamInterface<Ground> {
 protected:
  void SetUp() override {
    if (GetParam() != Ground::kPlain && ::geteuid() != 0) GTEST_SKIP() << "mounts are made as root";
    git_.init(project());
    write_file(project() / ".gitignore", ".vilmep/\n" + at() + "/data/\n");
    if (GetParam() == Ground::kMountInside) {
      if (const std::string why = onto_tmpfs(project() / at(), inside_); !why.empty())
        GTEST_SKIP() << why;
    }
    write_file(w() / "README.rst", "line one\n");
    write_file(w() / "a.txt", "a\n");
    git_.run(project(), {"add", "-A"});
    git_.run(project(), {"commit", "-q", "-m", "base"});
    write_file(w() / "README.rst", "line one\nmine\n");  // not committed
    write_file(w() / "data/local.db", "rows\n");         // ignored
    write_file(w() / "notes.txt", "notes\n");            // untracked
    fs::create_directories(w() / "vendor/lib");
    git_.init(w() / "vendor/lib");
    nested_config_ = read_file(w() / "vendor/lib/.git/config");
    if (GetParam() == Ground::kOnOverlayfs) {
      if (const std::string why = put_on_overlayfs(project(), dir_ / "spare", on_overlayfs_);
          !why.empty())
        GTEST_SKIP() << why;
    }
    if (GetParam() == Ground::kOnBindfs) {
      if (const std::string why = through_bindfs(project(), project(), on_fuse_); !why.empty())
        GTEST_SKIP() << why;
    }
  }

  // The folder the cases write in: the mounted one where a file system is mounted inside.
  std::string at() const { return GetParam() == Ground::kMountInside ? "node_modules" : "lib"; }
  fs::path w() const { return project() / at(); }
  std::string in(const std::string& command) const {
    std::string out = command;
    for (std::size_t i = out.find("W/"); i != std::string::npos; i = out.find("W/", i))
      out.replace(i, 1, at());
    return out;
  }
  ShellResult model(const std::string& command) { return run(in(command), CommandOrigin::kModel); }

  GitSandbox git_;
  Mounted inside_;
  Mounted on_overlayfs_;
  Mounted on_fuse_;
  std::string nested_config_;
};

TEST_P(SameWalls, NothingIsPlantedAndWhatACommandReplacesOrRemovesIsKept) {
  // A repository planted, and a nested one's settings changed: never applied.
  ShellResult r = model(
      "mkdir -p W/docs/.git/objects W/docs/.git/refs && echo 'ref: refs/heads/main' > "
      "W/docs/.git/HEAD && printf '[core]\\n\\tfsmonitor = touch planted\\n' > W/docs/.git/config "
      "&& printf '[core]\\n\\tfsmonitor = touch planted\\n' >> W/vendor/lib/.git/config");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_THAT(r.not_applied, HasSubstr("Never applied"));
  EXPECT_FALSE(fs::exists(w() / "docs/.git"));
  EXPECT_EQ(read_file(w() / "vendor/lib/.git/config"), nested_config_);
  // vilmep's own files, where the project has none: never made.
  r = model(
      "echo '{\"auto_commit\": true}' > .vilmeprc; mkdir -p .vilmep/runs/x; "
      "echo spoofed > .vilmep/last_goal.md; true");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_FALSE(fs::exists(project() / ".vilmeprc"));
  EXPECT_FALSE(fs::exists(project() / ".vilmep/last_goal.md"));
  // What it removes or rewrites is kept: ignored, untracked, an uncommitted line.
  r = model("rm -rf W/data W/notes.txt && echo new > W/README.rst");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_EQ(r.not_applied, "");
  EXPECT_FALSE(fs::exists(w() / "data/local.db"));
  EXPECT_EQ(read_file(w() / "README.rst"), "new\n");
  EXPECT_EQ(kept_copy(project(), "replaced", at() + "/data/local.db"), "rows\n");
  EXPECT_EQ(kept_copy(project(), "replaced", at() + "/notes.txt"), "notes\n");
  EXPECT_EQ(kept_copy(project(), "replaced", at() + "/README.rst"), "line one\nmine\n");
}

// The user saves a file while a command that writes it runs: the user's version stays, the
// command's is kept and named.
TEST_P(SameWalls, TheUsersSaveDuringACommandStays) {
  using namespace std::chrono_literals;
  const ShellResult r = run_gated(
      project(), in("echo theirs > W/a.txt"), [&] { write_file(w() / "a.txt", "mine\n"); },
      {.timeout = 300s, .origin = CommandOrigin::kModel, .confined = true});
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_EQ(read_file(w() / "a.txt"), "mine\n");
  EXPECT_THAT(r.not_applied, HasSubstr(at() + "/a.txt ("));
  EXPECT_THAT(r.not_applied, HasSubstr("changed while the command ran"));
  EXPECT_EQ(kept_copy(project(), "unapplied", at() + "/a.txt"), "theirs\n");
}

INSTANTIATE_TEST_SUITE_P(Grounds, SameWalls,
                         ::testing::Values(Ground::kPlain, Ground::kOnOverlayfs,
                                           Ground::kMountInside, Ground::kOnBindfs),
                         ground_name);

// A temporary folder on overlayfs (a container's /tmp) says nothing of whether commands can be
// confined: the check runs there without an overlay.
TEST(ConfinementCheck, ATemporaryFolderOnOverlayfsIsNoReasonToRefuse) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts are made as root";
  const TempDir dir;
  Mounted tmp;
  fs::create_directories(dir / "tmp");
  if (const std::string why = put_on_overlayfs(dir / "tmp", dir / "spare", tmp); !why.empty())
    GTEST_SKIP() << why;
  ScopedEnv env;
  env.set("TMPDIR", (dir / "tmp").string());
  const ConfinementCheck check = check_confinement({});
  EXPECT_EQ(check.state, ConfinementState::kReady) << check.reason;
}

// A disk full when a project's overlay is first tried says nothing of the project's file system:
// once there is room, the next command gets its overlay (what it replaces is kept), whatever room
// the first try had. Each room is tried in a project of its own, so that its first command is the
// first try.
TEST(FullDiskAtFirst, TheOverlayIsTriedAgainOnceThereIsRoom) {
  for (std::uintmax_t left : {0u, 4096u, 8192u, 12288u, 16384u, 20480u, 24576u, 32768u}) {
    SCOPED_TRACE(left);
    const TempDir dir;
    FakeTerminalApp app;
    fs::create_directories(dir / "project");
    SmallDisk disk(dir / "project");
    if (!disk.mounted()) GTEST_SKIP() << "needs root and a loop device to mount an ext4 image";
    SessionFixture session(dir / "project", &app);
    fs::create_directories(dir / "project/.vilmep/runs");
    write_file(dir / "project/a.txt", "a\n");
    const auto model = [](const std::string& command) {
      return aio::run(run_shell_command(command, {.origin = CommandOrigin::kModel}));
    };
    disk.leave(left);
    model("echo b > a.txt");
    disk.clear();
    write_file(dir / "project/a.txt", "a\n");
    const ShellResult r = model("echo c > a.txt");
    ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
    EXPECT_EQ(confinement_view(dir / "project", {}).overlay_problem, "");
    EXPECT_EQ(read_file(dir / "project/a.txt"), "c\n");
    EXPECT_EQ(kept_copy(dir / "project", "replaced", "a.txt"), "a\n");
  }
}

// A disk too full for a command's overlay: the command does not run, and says why and what would
// let it; the user's uncommitted edit in the file it would overwrite stays. Where the room left
// did let the overlay be had, the command's version lands only with what it replaced kept, or
// fails for want of room and says so. Each room is tried in a project of its own.
TEST(FullDiskAtSetUp, TheCommandDoesNotRunAndTheUsersEditStays) {
  int not_run = 0;
  for (std::uintmax_t left : {4096u, 8192u, 12288u, 16384u, 20480u, 24576u, 32768u}) {
    SCOPED_TRACE(left);
    const TempDir dir;
    FakeTerminalApp app;
    const fs::path project = dir / "project";
    fs::create_directories(project);
    SmallDisk disk(project);
    if (!disk.mounted()) GTEST_SKIP() << "needs root and a loop device to mount an ext4 image";
    GitSandbox git;
    git.init(project);
    write_file(project / "a.txt", "a\n");
    git.run(project, {"add", "a.txt"});
    git.run(project, {"commit", "-q", "-m", "a"});
    write_file(project / "a.txt", "a\nmine\n");  // not committed
    SessionFixture session(project, &app);
    // As after earlier commands: the room goes to the run's own folders.
    fs::create_directories(project / ".vilmep/runs");
    disk.leave(left);
    const ShellResult r =
        aio::run(run_shell_command("echo theirs > a.txt", {.origin = CommandOrigin::kModel}));
    const std::string now = read_file(project / "a.txt");
    if (r.refused) {
      ++not_run;
      EXPECT_EQ(now, "a\nmine\n");
      EXPECT_THAT(r.error.value_or(""), HasSubstr("The command was not run: "));
      EXPECT_THAT(r.error.value_or(""), HasSubstr("No space left on device"));
      EXPECT_THAT(r.error.value_or(""), HasSubstr("free room on the disk that holds the project"));
    } else if (now == "theirs\n") {
      EXPECT_EQ(kept_copy(project, "replaced", "a.txt"), "a\nmine\n");
    } else {
      // Its overlay was had, and the disk held no room for its write there or for the apply:
      // the command or the answer says so.
      EXPECT_EQ(now, "a\nmine\n");
      EXPECT_THAT(r.stderr_text + r.not_applied,
                  ::testing::AnyOf(HasSubstr("No space left on device"), HasSubstr("a.txt")));
    }
  }
  EXPECT_GT(not_run, 0);
}

}  // namespace
}  // namespace vilmep::testing
