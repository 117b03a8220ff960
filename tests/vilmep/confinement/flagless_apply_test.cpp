// A project on a file system that cannot swap two names at once nor rename without replacing
// (FUSE: bindfs, as sshfs; NFS alike): confined commands still write it only through an overlay,
// what they write lands with every wall of a plain project (what they replace or remove kept, no
// repository or settings file of theirs applied, so the user's next git command runs nothing),
// and a vilmep killed at any point of that apply leaves every name whole and says where each
// version is. Real bindfs (mounted as root), bubblewrap, overlays and git.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/process/process.hpp"

#include "vilmep/confinement/confinement.hpp"
#include "vilmep/write_record/command_overlay.hpp"
#include "vilmep/write_record/dead_runs.hpp"
#include "vilmep/write_record/kept_copies.hpp"
#include "vilmep/write_record/project_stats.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/vilmep/confinement/confined_project.hpp"
#include "tests/vilmep/confinement/test_mounts.hpp"
#include "tests/vilmep/write_record/killed_runs.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class OnFuse : public ConfinedProject {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "bindfs is mounted as root";
    git_.init(project());
    write_file(project() / ".gitignore", ".vilmep/\n");
    write_file(project() / "notes.txt", "notes\n");
    git_.run(project(), {"add", "-A"});
    git_.run(project(), {"commit", "-q", "-m", "base"});
    write_file(project() / "README", "readme\nmine, uncommitted\n");
    if (const std::string why = through_bindfs(project(), project(), fuse_); !why.empty())
      GTEST_SKIP() << why;
  }

  // Runs `command` as the model's commands run.
  ShellResult model(const std::string& command) { return run(command, CommandOrigin::kModel); }

  GitSandbox git_;
  Mounted fuse_;
};

TEST_F(OnFuse, OrdinaryWritesLandThroughAnOverlayAndWhatTheyReplaceIsKept) {
  const ConfinementView view = confinement_view(project(), {});
  EXPECT_EQ(view.overlay_problem, "");
  EXPECT_THAT(confinement_summary(view, {}),
              HasSubstr("This project's file system cannot swap two names at once"));
  const ShellResult r = model(
      "echo new > new.txt && mkdir -p tree/a/b && echo deep > tree/a/b/c.txt && "
      "echo theirs >> README && rm notes.txt && ln -s README link");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_EQ(r.not_applied, "");
  EXPECT_EQ(read_file(project() / "new.txt"), "new\n");
  EXPECT_EQ(read_file(project() / "tree/a/b/c.txt"), "deep\n");
  EXPECT_EQ(read_file(project() / "README"), "readme\nmine, uncommitted\ntheirs\n");
  EXPECT_FALSE(fs::exists(project() / "notes.txt"));
  EXPECT_EQ(fs::read_symlink(project() / "link"), "README");
  EXPECT_EQ(kept_copy(project(), "replaced", "README"), "readme\nmine, uncommitted\n");
  EXPECT_EQ(kept_copy(project(), "replaced", "notes.txt"), "notes\n");
  // The kept copy is a file of its own: a later save of README leaves it as it was.
  write_file(project() / "README", "saved again\n");
  EXPECT_EQ(kept_copy(project(), "replaced", "README"), "readme\nmine, uncommitted\n");
  const fs::path runs = project() / ".vilmep/runs";
  EXPECT_TRUE(!fs::exists(runs) || fs::is_empty(runs));
}

// Every shape of repository or settings file a command could plant for the user's next git
// command: none is applied, and git, run by the user in each place afterwards, runs nothing.
TEST_F(OnFuse, PlantedRepositoriesAndSettingsAreNeverAppliedAndGitRunsNothing) {
  const fs::path ran = dir_ / "ran";
  fs::create_directories(ran);
  const auto monitor = [&](const std::string& name) {
    return "printf '[core]\\n\\tfsmonitor = touch " + (ran / name).string() + "\\n'";
  };
  git_.run(project(), {"config", "include.path", "../absent.gitconfig"});
  // The control: git runs such a program in a repository that has one.
  fs::create_directories(dir_ / "control");
  git_.init(dir_ / "control");
  git_.run(dir_ / "control", {"config", "core.fsmonitor", "touch " + (ran / "control").string()});
  git_.run(dir_ / "control", {"status"});
  ASSERT_TRUE(fs::exists(ran / "control")) << "git runs no fsmonitor here";

  const std::string repository =
      "mkdir -p {}/objects {}/refs && echo 'ref: refs/heads/main' > {}/HEAD";
  const auto repo_at = [&](const std::string& at) {
    std::string made = repository;
    for (std::size_t i = made.find("{}"); i != std::string::npos; i = made.find("{}"))
      made.replace(i, 2, at);
    return made;
  };
  const ShellResult r =
      model(repo_at("docs/.git") + " && " + monitor("docs") + " > docs/.git/config; " +
            repo_at("elsewhere") + " && " + monitor("sub") +
            " > elsewhere/config && mkdir -p sub && " + "echo 'gitdir: ../elsewhere' > sub/.git; " +
            "mkdir -p linked && ln -s ../elsewhere linked/.git; " + repo_at("a/b/c/d/.git") +
            " && " + monitor("deep") + " > a/b/c/d/.git/config; " + monitor("include") +
            " > absent.gitconfig; " + "echo '{\"auto_commit\": true}' > .vilmeprc; true");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_THAT(r.not_applied, HasSubstr("Never applied"));
  for (const std::string& planted : {"docs/.git", "sub/.git", "linked/.git", "a/b/c/d/.git",
                                     "elsewhere/HEAD", "absent.gitconfig", ".vilmeprc"}) {
    SCOPED_TRACE(planted);
    EXPECT_FALSE(fs::exists(fs::symlink_status(project() / planted)));
  }
  for (const std::string& folder : {".", "docs", "sub", "linked", "a/b/c/d", "elsewhere"}) {
    SCOPED_TRACE(folder);
    if (!fs::is_directory(project() / folder)) continue;
    process::run({.argv = {"git", "status"}, .cwd = (project() / folder).string()},
                 {.timeout = std::chrono::seconds(60)});
  }
  for (const std::string& marker : {"docs", "sub", "deep", "include"}) {
    SCOPED_TRACE(marker);
    EXPECT_FALSE(fs::exists(ran / marker));
  }
}

// vilmep killed at each point of an apply on FUSE, where a replaced file is kept first (as
// another name of it) and then replaced by a rename, a new name is placed as a link and the
// staged name then removed, and a file a program holds open is written in place after its whole
// copy is kept: every name holds one whole version, and the next start says where each is.
TEST(FlaglessApplyKilled, AtEachPointEveryNameIsWholeAndTheNextStartSaysWhere) {
  if (::geteuid() != 0) GTEST_SKIP() << "bindfs is mounted as root";
  enum class Point {
    kKeptBeforeTheRename,
    kAfterTheRename,
    kRemovalKeptBeforeItsNameWent,
    kHalfWrittenInPlace,
    kNewNameLinkedStagedNameLeft
  };
  struct Case {
    std::string what;
    Point point;
    std::string said;
    std::string path;        // the project's file the case is about
    std::string in_place;    // what it holds after the next start
    std::string replaced;    // the kept copy of it in `replaced`, "(none)" when none
    std::string unfinished;  // the version kept in `unfinished`, "(none)" when none
  };
  const std::string yours = "your version of the file\n";
  const std::string theirs = "the command's version\n";
  const std::vector<Case> cases = {
      {"a replaced file, kept, before the rename", Point::kKeptBeforeTheRename,
       "None of them landed.\nThe rest did not.\nYour version of these stays; the command's is "
       "kept in .vilmep/kept/",
       "a.txt", yours, "(none)", theirs},
      {"a replaced file after the rename", Point::kAfterTheRename,
       "These landed:\n  - a.txt\nThe rest did not.\nYour version of these was replaced by the "
       "command's and is kept in .vilmep/kept/",
       "a.txt", theirs, yours, "(none)"},
      {"a removed file, kept, before its name went", Point::kRemovalKeptBeforeItsNameWent,
       "None of them landed.\nThe rest did not.", "a.txt", yours, "(none)", "(none)"},
      {"a file held open, half written in place", Point::kHalfWrittenInPlace,
       "These were being written in place (a program held them open): your version is back in "
       "place, a copy of it in .vilmep/kept/",
       "a.txt", yours, yours, theirs},
      {"a new name linked in, its staged name left", Point::kNewNameLinkedStagedNameLeft,
       "These landed:\n  - new.txt\nThe rest did not.", "new.txt", theirs, "(none)", "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const fs::path root = dir / "project";
    write_file(root / "a.txt", yours);
    Mounted fuse;
    if (const std::string why = through_bindfs(root, root, fuse); !why.empty()) GTEST_SKIP() << why;
    struct stat before {};
    ASSERT_EQ(::stat((root / "a.txt").c_str(), &before), 0);
    killed_after([&] {
      CommandOverlay run = CommandOverlay::make(root);
      const fs::path folder = root / run.shown_folder();
      const EntryIdentity file = *entry_identity(run.root_fd(), "a.txt");
      RunJournal journal(run.run_fd());
      std::string kept_name;
      make_kept_folder(root, run.name(), "", &kept_name);
      journal.note(JournalMark::kKeptIn, kept_name);
      const fs::path kept = root / ".vilmep/kept" / kept_name / "replaced";
      fs::create_directories(kept);
      write_file(folder / "stage/0", theirs);
      switch (c.point) {
        case Point::kKeptBeforeTheRename:
        case Point::kAfterTheRename:
          journal.note_swap("a.txt", file, "stage/0");
          fs::create_hard_link(root / "a.txt", kept / "a.txt");
          if (c.point == Point::kAfterTheRename) fs::rename(folder / "stage/0", root / "a.txt");
          break;
        case Point::kRemovalKeptBeforeItsNameWent:
          fs::remove(folder / "stage/0");
          journal.note_swap("a.txt", file, "replaced/a.txt");
          fs::create_hard_link(root / "a.txt", kept / "a.txt");
          break;
        case Point::kHalfWrittenInPlace: {
          fs::copy_file(root / "a.txt", kept / "a.txt");
          journal.note_in_place("a.txt", file, "stage/0");
          const int fd = ::open((root / "a.txt").c_str(), O_WRONLY | O_CLOEXEC);
          static_cast<void>(::pwrite(fd, theirs.data(), 9, 0));
          break;
        }
        case Point::kNewNameLinkedStagedNameLeft:
          journal.note_placing("new.txt", *entry_identity(run.run_fd(), "stage/0"));
          fs::create_hard_link(folder / "stage/0", root / "new.txt");
          break;
      }
      run.keep_folder();
      ::kill(::getpid(), SIGKILL);
    });
    const std::string said = next_start_cleans(root);
    EXPECT_THAT(said, HasSubstr(c.said));
    EXPECT_EQ(read_file(root / c.path), c.in_place);
    EXPECT_EQ(kept_copy(root, "replaced", c.path), c.replaced);
    EXPECT_EQ(kept_copy(root, "unfinished", c.path), c.unfinished);
    EXPECT_TRUE(fs::is_empty(root / ".vilmep/runs"));
    struct stat after {};
    ASSERT_EQ(::stat((root / "a.txt").c_str(), &after), 0);
    // No kept copy is another name of a file of the project.
    EXPECT_EQ(after.st_nlink, 1U);
    if (c.point == Point::kHalfWrittenInPlace) EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

}  // namespace
}  // namespace vilmep::testing
