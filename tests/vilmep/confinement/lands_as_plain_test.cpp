// What a confined command does lands as the same command leaves it run plainly in the user's
// shell: each case runs once confined in the project (real bubblewrap, overlay, git) and once
// plainly with /bin/sh in a copy, and the two trees are compared entry by entry (kind, mode,
// content, extended attributes, which names share a file). Where the overlay's folders cannot lie
// in the project (a project on overlayfs, a mount inside the project), built here as root, they
// lie in memory.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/aio/aio.hpp"
#include "base/process/process.hpp"

#include "vilmep/confinement/confined_notes.hpp"
#include "vilmep/confinement/confinement.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/confinement/project_tree.hpp"
#include "tests/vilmep/confinement/test_mounts.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct Case {
  std::string name;
  std::function<void(const fs::path&)> fill;
  std::string command;
  // Makes the confined project's own difference (a mount); none for a plain project. Answers
  // why it cannot, to skip the case. Cases with one run as root only.
  std::function<std::string(const fs::path& project, const fs::path& spare, Mounted&)> mount;
  // A difference from the plain run that is made on purpose: run on the plain copy afterwards,
  // and said to the model in these words.
  std::string plain_after;
  std::string said;
  // Run as root only: names of one file inside the project stay one file where the command wrote
  // into it through root's overlay alone, whose index tells a copy of such a file from a new one.
  bool root_only = false;
};

void sh(const fs::path& root, const std::string& command) {
  const process::Result r =
      process::run({.argv = process::shell_argv(command), .cwd = root.string()},
                   {.timeout = std::chrono::seconds(60)});
  ASSERT_EQ(r.returncode, 0) << command << ": " << r.err;
}

void source_files(const fs::path& root) {
  write_file(root / "a.txt", "a\n");
  write_file(root / "src/m.c", "int m;\n");
}

void commit_all(const fs::path& root) {
  sh(root, "git init -q && git add -A && git -c user.name=t -c user.email=t@t commit -qm one");
}

void committed_repository(const fs::path& root) {
  source_files(root);
  commit_all(root);
  sh(root, "touch -d '2001-01-01' a.txt");
}

void linked_pair(const fs::path& root) {
  source_files(root);
  sh(root, "ln a.txt b.txt");
}

// Build outputs that git ignores, in folders of their own.
void ignored_outputs(const fs::path& root) {
  source_files(root);
  write_file(root / ".gitignore", "build/\n/target\n");
  write_file(root / "build/out.o", "o\n");
  write_file(root / "build/sub/x.o", "x\n");
  write_file(root / "target/CACHEDIR.TAG", "tag\n");
  write_file(root / "target/debug/deps/m-1.rlib", "rlib\n");
  write_file(root / "target/debug/.fingerprint/m-1/lib-m", "f\n");
  write_file(root / "Makefile", "clean:\n\trm -rf target\n");
  commit_all(root);
}

// Installed packages that git ignores, and a script that installs them again as a package
// manager does: the old folder aside, the new one made, the old one removed.
void installed_packages(const fs::path& root) {
  write_file(root / ".gitignore", "node_modules/\n");
  write_file(root / "package.json", "{}\n");
  write_file(root / "node_modules/.package-lock.json", "1\n");
  write_file(root / "node_modules/left-pad/index.js", "v1\n");
  write_file(root / "node_modules/left-pad/lib/pad.js", "p1\n");
  write_file(root / "node_modules/old/index.js", "old\n");
  write_file(
      root / "install.sh",
      "cd node_modules && mv left-pad .left-pad-a1 && mkdir -p left-pad/lib new &&\n"
      "echo v2 > left-pad/index.js && echo p2 > left-pad/lib/pad.js && echo n > new/i.js &&\n"
      "rm -rf .left-pad-a1 old && echo 2 > .package-lock.json\n");
  commit_all(root);
}

void python_package(const fs::path& root) {
  write_file(root / ".gitignore", "__pycache__/\n");
  write_file(root / "pkg/__init__.py", "\n");
  write_file(root / "pkg/m.py", "x = 1\n");
  write_file(root / "pkg/__pycache__/m.cpython-312.pyc", "pyc\n");
  fs::create_symlink("m.py", root / "pkg/alias.py");
  commit_all(root);
}

// Source files and a Python package, all of them another user's (uid and gid 1000), as a
// container's root sees the host's folder.
void another_users_files(const fs::path& root) {
  source_files(root);
  write_file(root / "b.txt", "b\n");
  write_file(root / "pkg/__init__.py", "\n");
  write_file(root / "pkg/m.py", "x = 1\n");
  sh(root, "chown -R 1000:1000 .");
}

// Root writes another user's files confined as it does plainly: its user namespace maps every id,
// and it keeps its rights over files.
Case another_users(const std::string& what, const std::string& command) {
  return {.name = "another user's file, " + what,
          .fill = another_users_files,
          .command = command,
          .root_only = true};
}

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::string mount_tmpfs_inside(const fs::path& project, const fs::path&, Mounted& mounted) {
  return onto_tmpfs(project / "node_modules", mounted);
}

void linked_pair_in_node_modules(const fs::path& root) {
  source_files(root);
  write_file(root / "node_modules/pkg/index.js", "old\n");
  fs::create_hard_link(root / "node_modules/pkg/index.js", root / "node_modules/pkg/alias.js");
}

// node_modules on a volume of its own (a tmpfs), its pair of names still one file.
std::string linked_pair_on_a_volume(const fs::path& project, const fs::path& spare,
                                    Mounted& mounted) {
  if (std::string why = mount_tmpfs_inside(project, spare, mounted); !why.empty()) return why;
  fs::remove(project / "node_modules/pkg/alias.js");
  fs::create_hard_link(project / "node_modules/pkg/index.js",
                       project / "node_modules/pkg/alias.js");
  return "";
}

void node_project(const fs::path& root) {
  write_file(root / "package.json", "{}\n");
  write_file(root / "node_modules/pkg/index.js", "old\n");
  write_file(root / "src/a.js", "a\n");
}

// A node project whose folder `shared` gives new files its group (setgid, group 1000).
void shared_folder(const fs::path& root) {
  node_project(root);
  write_file(root / "node_modules/pkg/shared/old.js", "o\n");
  write_file(root / "shared/old.c", "o\n");
  sh(root,
     "chgrp 1000 node_modules/pkg/shared shared && chmod 2775 node_modules/pkg/shared shared");
}

// node_modules on a volume of its own (a tmpfs), its setgid folder as it was.
std::string shared_folder_on_a_volume(const fs::path& project, const fs::path& spare,
                                      Mounted& mounted) {
  if (std::string why = mount_tmpfs_inside(project, spare, mounted); !why.empty()) return why;
  sh(project, "chgrp 1000 node_modules/pkg/shared && chmod 2775 node_modules/pkg/shared");
  return "";
}

// What a command gives files and folders besides their bytes: ACLs (a folder's default one too),
// user.* attributes, and the group of a setgid folder.
const char* const kAttributesGiven =
    "setfacl -m u:1000:rw node_modules/pkg/index.js && echo n > node_modules/pkg/new.js && "
    "setfacl -m u:1000:r node_modules/pkg/new.js && "
    "python3 -c 'import os; os.setxattr(\"node_modules/pkg/new.js\", \"user.origin\", b\"cmd\")' "
    "&& "
    "mkdir node_modules/pkg/d && setfacl -d -m u:1000:rwx node_modules/pkg/d && "
    "echo s > node_modules/pkg/shared/s.js && mkdir node_modules/pkg/shared/sub && "
    "echo s > shared/s.c";

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"an appended file", source_files, "echo more >> a.txt && echo n > src/n.c"},
      {.name = "a hard-linked pair",
       .fill = linked_pair,
       .command = "echo more >> a.txt && chmod 600 b.txt",
       .root_only = true},
      {"a hard-linked pair, one name removed", linked_pair, "rm a.txt && echo more >> b.txt"},
      {.name = "a hard-linked pair, one name written",
       .fill = linked_pair,
       .command = "echo more >> a.txt",
       .root_only = true},
      {"a hard-linked pair, one name replaced", linked_pair, "sed -i 's/a/b/' a.txt"},
      {.name = "a hard-linked pair, one name renamed and written",
       .fill = linked_pair,
       .command = "mv a.txt c.txt && echo more >> c.txt",
       .root_only = true},
      {"a new name of a file", source_files, "ln a.txt c.txt && ln src/m.c src/n.c"},
      {"the root's mode", source_files, "chmod 700 . && chmod 755 src && echo n > n.c"},
      {"setuid and setgid", source_files,
       "cp a.txt s && chmod 4755 s && cp a.txt g && chmod 2755 g && chmod u+s src/m.c", nullptr,
       "chmod 755 s g && chmod u-s src/m.c",
       "Applied without their setuid and setgid bits:\n  - g ("},
      {"rm -rf of an ignored folder", ignored_outputs, "rm -rf build"},
      {"a clean of an ignored target folder", ignored_outputs, "make -s clean"},
      {"an install over node_modules", installed_packages, "sh install.sh"},
      {"mv of a folder holding __pycache__", python_package, "mv pkg lib"},
      {"git mv of a folder holding __pycache__", python_package, "git mv pkg lib", nullptr, "",
       "Never applied (the command may not change these):\n  - .git ("},
      {"os.rename of a folder, then of a file in it", python_package,
       "python3 -c 'import os; os.rename(\"pkg\", \"lib\"); os.rename(\"lib/m.py\", "
       "\"lib/n.py\"); os.rename(\"lib/alias.py\", \"lib/alias2.py\")'"},
      {"a folder renamed, then a folder in it moved out", python_package,
       "python3 -c 'import os; os.rename(\"pkg\", \"lib\"); os.rename(\"lib/__pycache__\", "
       "\"cache\")'"},
      {"a folder renamed into a new folder of its old name", python_package,
       "python3 -c 'import os; os.rename(\"pkg\", \"old\"); os.mkdir(\"pkg\"); "
       "os.rename(\"old\", \"pkg/inner\")' && echo y > pkg/inner/m.py"},
      {"git status", committed_repository, "git status --porcelain && git status"},
      {"a mount at node_modules", node_project,
       "cat node_modules/pkg/index.js > seen && echo new > node_modules/pkg/index.js && "
       "mkdir node_modules/b && echo b > node_modules/b/i.js && echo a2 >> src/a.js",
       mount_tmpfs_inside},
      {"a hard-linked pair on a volume, one name written", linked_pair_in_node_modules,
       "echo more >> node_modules/pkg/index.js", linked_pair_on_a_volume},
      {"a folder renamed in a project on overlayfs", python_package, "mv pkg lib",
       put_on_overlayfs},
      {"a project on overlayfs", node_project,
       "rm -rf node_modules && echo a2 >> src/a.js && mkdir lib && echo l > lib/l.js",
       put_on_overlayfs},
      {"attributes given on a volume", shared_folder, kAttributesGiven, shared_folder_on_a_volume},
      {"attributes given in a project on overlayfs", shared_folder, kAttributesGiven,
       put_on_overlayfs},
      another_users("appended", "echo more >> a.txt"),
      another_users("edited in place", "sed -i 's/a/b/' a.txt"),
      another_users("a new file in a folder", "echo n > src/n.c"),
      another_users("byte code written",
                    "python3 -m compileall -q --invalidation-mode unchecked-hash pkg"),
      another_users("removed", "rm b.txt src/m.c"),
      another_users("its mode changed", "chmod 600 a.txt"),
      another_users("its times set", "touch -d '2001-01-01 00:00:00' a.txt"),
  };
  return all;
}

class LandsAsPlain : public ::testing::TestWithParam<Case> {
 protected:
  LandsAsPlain() {
    fs::create_directories(project());
    fs::create_directories(copy());
    fs::create_directories(spare());
  }
  fs::path project() const { return dir_ / "project"; }
  fs::path copy() const { return dir_ / "copy"; }
  fs::path spare() const { return dir_ / "spare"; }

  TempDir dir_;
  FakeTerminalApp app_;
};

TEST_P(LandsAsPlain, TheConfinedTreeIsThePlainOne) {
  const Case& c = GetParam();
  c.fill(project());
  c.fill(copy());
  if (c.root_only && ::geteuid() != 0) GTEST_SKIP() << "names of one file stay one as root only";
  Mounted mounted;
  if (c.mount) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts are made as root";
    if (const std::string why = c.mount(project(), spare(), mounted); !why.empty())
      GTEST_SKIP() << why;
  }
  const process::Result plain = process::run(
      {.argv = process::shell_argv(c.command), .cwd = copy().string()}, {.timeout = 300s});
  ASSERT_EQ(plain.returncode, 0) << plain.err;
  if (!c.plain_after.empty()) sh(copy(), c.plain_after);
  {
    SessionFixture session(project(), &app_);
    const ShellResult confined = aio::run(run_shell_command(
        c.command, {.timeout = 300s, .origin = CommandOrigin::kModel, .confined = true}));
    ASSERT_EQ(confined.returncode, 0) << confined.stderr_text << confined.error.value_or("");
    if (c.said.empty()) {
      EXPECT_EQ(confined.not_applied, "");
    } else {
      EXPECT_THAT(confined.not_applied, HasSubstr(c.said));
    }
    EXPECT_EQ(tree_of(project()), tree_of(copy()));
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, LandsAsPlain, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (char ch : info.param.name)
                             if (std::isalnum(static_cast<unsigned char>(ch))) name += ch;
                           return name;
                         });

// Where the project's file system cannot hold an overlay's folders, or another is mounted inside
// it, the start screen names it and says what that changes; a failed confinement is a command not
// run, never a failure of the command itself.
TEST(OverlayCheck, TheStartScreenNamesWhatKeepsTheOverlaysFoldersOutOfTheProject) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts are made as root";
  struct Form {
    std::string what;
    std::function<std::string(const fs::path&, const fs::path&, Mounted&)> mount;
    std::string said;
  };
  const std::vector<Form> forms = {
      {"a mount inside", mount_tmpfs_inside,
       "File systems are mounted inside the project at node_modules: confined commands see each "
       "through an overlay of its own, and what they write there waits in memory until it is "
       "applied, at most 2.0 GiB for each command (\"overlay_memory_mb\""},
      {"on overlayfs", put_on_overlayfs,
       "This project's file system cannot hold an overlay's own folders (it lies on "
       "overlayfs): what confined commands write waits in memory until it is applied"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    const TempDir dir;
    FakeTerminalApp app;
    fs::create_directories(dir / "project");
    node_project(dir / "project");
    Mounted mounted;
    if (const std::string why = form.mount(dir / "project", dir / "spare", mounted); !why.empty())
      GTEST_SKIP() << why;
    SessionFixture session(dir / "project", &app);
    const ConfinementSettings settings;
    const ConfinementView view = confinement_view(dir / "project", settings);
    EXPECT_EQ(view.overlay_problem, "");
    EXPECT_THAT(confinement_summary(view, settings), HasSubstr(form.said));
  }
  const TempDir elsewhere;
  const ConfinementView plain = confinement_view(elsewhere.path(), {});
  EXPECT_EQ(plain.overlay_problem, "");
  EXPECT_THAT(confinement_summary(plain, {}), Not(HasSubstr("memory")));
}

TEST(OverlayCheck, AConfinementThatCannotBeSetUpIsACommandNotRun) {
  const TempDir dir;
  FakeTerminalApp app;
  SessionFixture session(dir.path(), &app);
  write_file(dir / ".vilmep", "not a folder\n");
  const ShellResult r = aio::run(run_shell_command("true", {.configured = true}));
  EXPECT_TRUE(r.refused);
  EXPECT_FALSE(r.returncode);
  EXPECT_THAT(r.error.value_or(""), HasSubstr("The command was not run: its confinement could not "
                                              "be set up"));
}

// Root's overlay redirects folders: a rename works (the cases above). An ordinary user's cannot,
// nor one over overlayfs, and there the answer names the cause and mv, which works.
TEST(OverlayCheck, AFailedFolderRenameIsNamedWithTheWayThatWorks) {
  const std::string refused = "fatal: renaming 'src' failed: Invalid cross-device link\n";
  EXPECT_EQ(confined_note(ProjectView::kOverlay, "", refused, /*folders_renamed=*/true), "");
  const std::string note =
      confined_note(ProjectView::kOverlay, "", refused, /*folders_renamed=*/false);
  EXPECT_THAT(note, HasSubstr("EXDEV"));
  EXPECT_THAT(note, HasSubstr("mv works"));
}

// The same through a real confined run, as root: over overlayfs the kernel refuses to rename a
// folder, nothing lands, and the answer names the cause and mv; in a plain project the rename
// works and nothing is added to the answer.
TEST(OverlayCheck, AFolderRenameRefusedOverOverlayfsIsNamedWithTheWayThatWorks) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts are made as root";
  const std::string rename = "python3 -c 'import os; os.rename(\"pkg\", \"lib\")'";
  for (const bool on_overlayfs : {false, true}) {
    SCOPED_TRACE(on_overlayfs ? "on overlayfs" : "plain");
    const TempDir dir;
    FakeTerminalApp app;
    const fs::path project = dir / "project";
    fs::create_directories(project);
    python_package(project);
    Mounted mounted;
    if (on_overlayfs) {
      if (const std::string why = put_on_overlayfs(project, dir / "spare", mounted); !why.empty())
        GTEST_SKIP() << why;
    }
    SessionFixture session(project, &app);
    const ShellResult r = aio::run(run_shell_command(
        rename, {.timeout = 300s, .origin = CommandOrigin::kModel, .confined = true}));
    if (!on_overlayfs) {
      EXPECT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
      EXPECT_EQ(r.not_applied, "");
      EXPECT_FALSE(fs::exists(project / "pkg"));
      EXPECT_EQ(read_file(project / "lib/m.py"), "x = 1\n");
      continue;
    }
    EXPECT_NE(r.returncode.value_or(0), 0) << r.error.value_or("");
    EXPECT_THAT(r.stderr_text, HasSubstr("Invalid cross-device link"));
    EXPECT_THAT(r.not_applied, HasSubstr("EXDEV"));
    EXPECT_THAT(r.not_applied, HasSubstr("mv works"));
    EXPECT_EQ(read_file(project / "pkg/m.py"), "x = 1\n");
    EXPECT_FALSE(fs::exists(project / "lib"));
  }
}

// An ordinary user's other groups are not mapped into a confined command's user namespace: the
// start screen names them. Root's maps every id: nothing to name.
TEST(OverlayCheck, TheStartScreenNamesTheGroupsConfinedCommandsCannotWriteAs) {
  if (::geteuid() != 0) GTEST_SKIP() << "supplementary groups are given as root";
  EXPECT_THAT(confinement_summary(ConfinementView{}, ConfinementSettings{}),
              Not(HasSubstr("other groups")));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const gid_t groups[] = {65534, 4242};
    if (::setgroups(2, groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
    const std::string text = confinement_summary(ConfinementView{}, ConfinementSettings{});
    ::_exit(text.find("What only your other groups may write (4242) confined commands cannot "
                      "write") != std::string::npos
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "1: the groups are not named, 90: could not become an ordinary user";
}

// A step that only reads sees the project read-only, through no overlay, also where none can be
// mounted (a mount inside the project, made as root): a write fails, and the answer says the
// step only reads; a command that only reads gets no such note.
class ReadOnlyStep : public ::testing::TestWithParam<bool> {};

TEST_P(ReadOnlyStep, ItsCommandsCannotWriteTheProject) {
  const TempDir dir;
  FakeTerminalApp app;
  const fs::path project = dir / "project";
  node_project(project);
  Mounted mounted;
  if (GetParam()) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts are made as root";
    if (const std::string why = mount_tmpfs_inside(project, dir / "spare", mounted); !why.empty())
      GTEST_SKIP() << why;
  }
  SessionFixture session(project, &app);
  const ShellOptions reading{
      .origin = CommandOrigin::kModel, .confined = true, .apply_writes = false};
  const ShellResult wrote =
      aio::run(run_shell_command("echo b >> src/a.js; echo n > node_modules/n.js", reading));
  EXPECT_EQ(read_file(project / "src/a.js"), "a\n");
  EXPECT_FALSE(fs::exists(project / "node_modules/n.js"));
  EXPECT_THAT(wrote.stderr_text, HasSubstr("Read-only file system"));
  EXPECT_THAT(wrote.not_applied, HasSubstr("This step only reads the project"));
  const ShellResult looked = aio::run(run_shell_command("cat src/a.js", reading));
  EXPECT_EQ(looked.stdout_text, "a\n");
  EXPECT_EQ(looked.returncode, 0);
  EXPECT_EQ(looked.not_applied, "");
}

INSTANTIATE_TEST_SUITE_P(Projects, ReadOnlyStep, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithAMountInside" : "Plain";
                         });

}  // namespace
}  // namespace vilmep::testing
