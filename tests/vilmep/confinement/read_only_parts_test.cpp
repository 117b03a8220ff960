// What no overlay can be had over is read-only to confined commands, and said with why and what
// would let them write it; nothing is ever written but through an overlay. An ordinary user whose
// project holds root's mount (the kernel mounts no overlay of a user namespace over a folder
// holding another's mount) and an unreadable folder: the whole project is read-only. Root, with
// a file system inside the project that the kernel stacks no overlay on: that mount alone is.
// Real bubblewrap, overlays and mounts; a disk too full for the overlay is in same_walls_test.
#include <cstdio>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "base/aio/aio.hpp"

#include "vilmep/confinement/confinement.hpp"
#include "vilmep/confinement/shell_runs.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/kept_files.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/support/unprivileged.hpp"
#include "tests/vilmep/confinement/confined_project.hpp"
#include "tests/vilmep/confinement/test_mounts.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Whether `text` holds `part`; says what it holds where it does not.
bool holds(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return true;
  std::fprintf(stderr, "expected to find \"%s\" in:\n%s\n", part.c_str(), text.c_str());
  return false;
}

TEST(NoOverlayOverTheProject, AnOrdinaryUserWithAnothersMountInsideSeesItReadOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "the mount inside is root's, the user an ordinary one";
  const TempDir dir;
  const fs::path project = dir / "project";
  const fs::path home = dir / "home";
  write_file(project / "a.txt", "mine\n");
  write_file(project / "locked/secret.txt", "s\n");
  fs::create_directories(project / "vol");
  fs::create_directories(home);
  give_to_nobody(dir.path());
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(project / "locked", fs::perms::none);
  // Root's tmpfs, which every user may write.
  const auto mount_inside = [&] {
    return ::mount("tmpfs", (project / "vol").c_str(), "tmpfs", 0, "size=1m,mode=1777") == 0 ? 0
                                                                                             : 1;
  };
  const auto body = [&] {
    ScopedEnv env;
    env.set("HOME", home.string());
    for (const char* name : {"XDG_CACHE_HOME", "VIRTUAL_ENV", "CONDA_PREFIX", "CARGO_HOME"})
      env.unset(name);
    FakeTerminalApp app;
    SessionFixture session(project, &app);
    const std::string mounted =
        "No overlay can be had over this project (a file system is mounted inside it at vol";
    const std::string remedy = "running vilmep as root, or unmounting what is mounted at vol";
    const std::string summary =
        confinement_summary(confinement_view(project, {}), ConfinementSettings{});
    if (!holds(summary, mounted) || !holds(summary, remedy)) return 2;
    const ShellResult r = aio::run(run_shell_command(
        "echo theirs > a.txt; echo n > vol/n; echo m > locked/m; git init -q --bare tools; true",
        {.origin = CommandOrigin::kModel, .confined = true}));
    if (r.refused || r.returncode != 0) return 3;
    if (!holds(r.stderr_text, "Read-only file system") || !holds(r.not_applied, mounted) ||
        !holds(r.not_applied, remedy))
      return 4;
    if (read_file(project / "a.txt") != "mine\n" || fs::exists(project / "vol/n") ||
        fs::exists(project / "tools"))
      return 5;
    return 0;
  };
  EXPECT_EQ(in_own_mount_namespace(mount_inside, body, /*unprivileged=*/true), 0)
      << "1: no tmpfs, 2: the start screen, 3: not run, 4: the answer, 5: written"
      << kNamespaceCodes;
  EXPECT_FALSE(fs::exists(project / "locked/m"));
  EXPECT_EQ(read_file(project / "a.txt"), "mine\n");
}

class ReadOnlyMount : public ConfinedProject {};

// A file system the kernel stacks no overlay on (here two overlays already stacked) mounted inside
// the project: that mount is read-only to confined commands and named; the rest of the project
// is seen through its overlay, what they write there landing as ever.
TEST_F(ReadOnlyMount, AMountNoOverlayCanBeHadOverIsReadOnlyAndTheRestLands) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts are made as root";
  write_file(project() / "a.txt", "a\n");
  write_file(project() / "vol/v.txt", "v\n");
  Mounted first;
  Mounted second;
  for (Mounted* mounted : {&first, &second}) {
    const fs::path spare = dir_ / (mounted == &first ? "spare1" : "spare2");
    if (const std::string why = put_on_overlayfs(project() / "vol", spare, *mounted); !why.empty())
      GTEST_SKIP() << why;
  }
  const ConfinementView view = confinement_view(project(), {});
  EXPECT_EQ(view.overlay_problem, "");
  ASSERT_EQ(view.overlay_plan.read_only_mounts.size(), 1U);
  EXPECT_EQ(view.overlay_plan.read_only_mounts[0].at, "vol");
  const std::string said =
      "No overlay can be had over the file system mounted inside the project at vol (";
  EXPECT_THAT(confinement_summary(view, {}), HasSubstr(said));
  EXPECT_THAT(confinement_summary(view, {}), Not(HasSubstr("File systems are mounted inside")));

  const ShellResult r =
      run("echo b > a.txt; echo n > vol/n; echo w >> vol/v.txt; true", CommandOrigin::kModel);
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_EQ(read_file(project() / "a.txt"), "b\n");
  EXPECT_EQ(kept_copy(project(), "replaced", "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(project() / "vol/n"));
  EXPECT_EQ(read_file(project() / "vol/v.txt"), "v\n");
  EXPECT_THAT(r.stderr_text, HasSubstr("Read-only file system"));
  EXPECT_THAT(r.not_applied, HasSubstr(said));
}

// One of the project's configured commands (its tests) that fails writing a project read-only to
// it fails confined, and no setting is offered for it (none lets a command write the project but
// through its overlay): in a step that only reads, and where no overlay can be had over the
// project (two overlays stacked below it), which is also named with why.
TEST_F(ReadOnlyMount, AConfiguredCommandThatWritesAReadOnlyProjectIsOfferedNoSetting) {
  // How the project is seen is decided once per project: the overlays are stacked first.
  Mounted first;
  Mounted second;
  std::string stacked = ::geteuid() == 0 ? "" : "mounts are made as root";
  for (Mounted* mounted : {&first, &second}) {
    if (stacked.empty())
      stacked =
          put_on_overlayfs(project(), dir_ / (mounted == &first ? "spare1" : "spare2"), *mounted);
  }
  const std::string tests = "touch \"$PWD/out.txt\"";
  for (const bool only_reads : {true, false}) {
    SCOPED_TRACE(only_reads ? "a step that only reads" : "no overlay over the project");
    if (!only_reads && !stacked.empty()) GTEST_SKIP() << stacked;
    const ShellResult r = aio::run(run_shell_command(
        tests, {.confined = true, .configured = true, .apply_writes = !only_reads}));
    EXPECT_FALSE(fs::exists(project() / "out.txt"));
    EXPECT_THAT(r.stderr_text, HasSubstr("Read-only file system"));
    EXPECT_THAT(r.withheld.value_or(""), Not(HasSubstr("write_folders")));
    if (!only_reads) {
      EXPECT_THAT(r.withheld.value_or(""),
                  HasSubstr("it wrote the project, which is read-only to confined commands here: "
                            "no overlay can be had over it ("));
    }
  }
}

}  // namespace
}  // namespace vilmep::testing
