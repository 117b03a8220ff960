// A confined command's writes reach the project only through its write report, with real
// bubblewrap, overlays and git: what it wrote lands file by file; what someone else changed while
// it ran stays theirs, the command's version kept beside; what it wrote into a repository's
// folder, vilmep's own files or git's settings never lands.
#include "vilmep/write_record/write_report.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/aio/aio.hpp"
#include "base/files/files.hpp"

#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/write_record/project_writes.hpp"

#include "tests/support/co_assert.hpp"
#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/git_sandbox.hpp"
#include "tests/support/kept_files.hpp"
#include "tests/support/session_fixture.hpp"
#include "tests/vilmep/confinement/gated_run.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class WriteReportTest : public ::testing::Test {
 protected:
  WriteReportTest() : session_(root(), &app_) {}

  fs::path root() const { return dir_.path(); }

  ShellResult run(const std::string& command) {
    return aio::run(run_shell_command(command, {.timeout = 60s, .origin = CommandOrigin::kModel}));
  }

  // Runs `command` confined; once it has begun, `meanwhile` runs (as the user would, beside it),
  // then the command goes on and ends (gated_run.hpp).
  ShellResult run_with(const std::string& command, const std::function<void()>& meanwhile) {
    return run_gated(root(), command, meanwhile, {.timeout = 60s, .origin = CommandOrigin::kModel});
  }

  TempDir dir_;
  FakeTerminalApp app_;
  SessionFixture session_;
};

TEST_F(WriteReportTest, WhatTheCommandWroteLandsFileByFile) {
  write_file(root() / "a.txt", "a\n");
  write_file(root() / "x", "x\n");
  write_file(root() / "sub/s", "s\n");
  write_file(root() / "m.sh", "m\n");
  fs::permissions(root() / "m.sh", fs::perms(0644));
  write_file(root() / "d2/f", "f\n");
  const ShellResult r =
      run("echo changed >> a.txt && mkdir -p b && echo c > b/c.txt && rm x && mv sub sub2 && "
          "chmod +x m.sh && rm -rf d2 && mkdir d2 && echo g > d2/g && ln -s a.txt l");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_EQ(r.not_applied, "");
  EXPECT_EQ(read_file(root() / "a.txt"), "a\nchanged\n");
  EXPECT_EQ(read_file(root() / "b/c.txt"), "c\n");
  EXPECT_FALSE(fs::exists(root() / "x"));
  EXPECT_FALSE(fs::exists(root() / "sub"));
  EXPECT_EQ(read_file(root() / "sub2/s"), "s\n");
  EXPECT_EQ(mode_of(root() / "m.sh"), 0755);
  EXPECT_FALSE(fs::exists(root() / "d2/f"));
  EXPECT_EQ(read_file(root() / "d2/g"), "g\n");
  EXPECT_EQ(fs::read_symlink(root() / "l"), "a.txt");
  // What the project held before is kept, not lost.
  EXPECT_EQ(read_file(kept_file(root(), "replaced", "a.txt")), "a\n");
  EXPECT_EQ(read_file(kept_file(root(), "replaced", "x")), "x\n");
  // The overlay's folders are gone.
  EXPECT_FALSE(fs::exists(root() / ".vilmep/runs") && !fs::is_empty(root() / ".vilmep/runs"));
  // The next command sees what this one applied, and its own writes land and its folders go alike.
  const ShellResult next = run("cat b/c.txt && echo d >> b/c.txt");
  ASSERT_EQ(next.returncode, 0) << next.stderr_text << next.error.value_or("");
  EXPECT_EQ(next.stdout_text, "c\n");
  EXPECT_EQ(read_file(root() / "b/c.txt"), "c\nd\n");
  EXPECT_FALSE(fs::exists(root() / ".vilmep/runs") && !fs::is_empty(root() / ".vilmep/runs"));
}

// What lands is in the record of the project's writes, ignored files and removals too, so that a
// yes that covers those files learns of it (an MCP server run unconfined).
TEST_F(WriteReportTest, WhatLandsIsInTheRecordOfTheProjectsWrites) {
  write_file(root() / ".gitignore", "dist/\n");
  write_file(root() / "old.py", "x\n");
  const std::uint64_t mark = project_writes_mark();
  const ShellResult r = run("mkdir -p dist && echo planted > dist/index.js && rm old.py");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_EQ(project_writes_since(mark).paths, (std::set<std::string>{"dist/index.js", "old.py"}));
}

TEST_F(WriteReportTest, AChangeMadeWhileTheCommandRanStaysAndTheCommandsVersionIsKept) {
  GitSandbox git;
  git.init(root());
  write_file(root() / ".gitignore", ".vilmep/\n");
  write_file(root() / "api.py", "base\n");
  write_file(root() / "lib/.keep", "");
  git.run(root(), {"add", "-A"});
  git.run(root(), {"commit", "-q", "-m", "base"});
  git.run(root(), {"checkout", "-q", "-b", "other"});
  write_file(root() / "api.py", "other branch\n");
  git.run(root(), {"commit", "-q", "-am", "other"});
  git.run(root(), {"checkout", "-q", "main"});
  const fs::path api = root() / "api.py";
  struct Case {
    std::string what;
    std::string before;                    // the user's uncommitted text before the command
    std::function<void()> meanwhile;       // the user, while the command runs
    std::optional<std::string> user_left;  // api.py on disk afterwards; none: absent
    bool command_version_kept;
  };
  const std::vector<Case> cases = {
      {"the user's save", "", [&] { write_file(api, "base\nthe user's line\n"); },
       "base\nthe user's line\n", true},
      {"an editor's rename-save", "",
       [&] {
         write_file(root() / ".api.py.swp", "base\nsaved by the editor\n");
         fs::rename(root() / ".api.py.swp", api);
       },
       "base\nsaved by the editor\n", true},
      {"a delete", "", [&] { fs::remove(api); }, std::nullopt, true},
      {"a rename", "", [&] { fs::rename(api, root() / "api_user.py"); }, std::nullopt, true},
      {"a mode change", "", [&] { fs::permissions(api, fs::perms(0755)); }, "base\n", true},
      {"git checkout", "",
       [&] {
         git.run(root(), {"checkout", "-q", "other"});
       },
       "other branch\n", true},
      {"git stash", "base\nthe user's edit\n",
       [&] {
         git.run(root(), {"stash", "-q"});
       },
       "base\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    git.run(root(), {"checkout", "-q", "-f", "main"});
    fs::remove(root() / "api_user.py");
    fs::remove(root() / "lib/other.txt");
    if (!c.before.empty()) write_file(api, c.before);
    const ShellResult r =
        run_with("printf 'by the command\\n' > api.py && echo other > lib/other.txt", c.meanwhile);
    ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
    if (c.user_left) {
      EXPECT_EQ(read_file(api), *c.user_left);
    } else {
      EXPECT_FALSE(fs::exists(api));
    }
    EXPECT_EQ(read_file(root() / "lib/other.txt"), "other\n");  // the rest landed
    EXPECT_THAT(r.not_applied, HasSubstr("  - api.py (changed while the command ran"));
    const fs::path kept = kept_file(root(), "unapplied", "api.py");
    EXPECT_EQ(!kept.empty(), c.command_version_kept);
    if (!kept.empty()) {
      EXPECT_EQ(read_file(kept), "by the command\n");
    }
    EXPECT_THAT(app_.printed_text(), HasSubstr("api.py (changed while the command ran"));
    if (c.what == "git stash") {
      EXPECT_THAT(git.run(root(), {"stash", "list"}), HasSubstr("stash@{0}"));
    }
    fs::remove_all(root() / ".vilmep/kept");
    git.run(root(), {"stash", "clear"});
  }
}

// When the folder `path` was last read.
timespec read_at(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_atim;
}

// Sets the folder's time of last reading two days back: reading it again sets it anew (relatime,
// unless the file system keeps no such times).
void set_read_long_ago(const fs::path& folder) {
  const timespec times[2] = {{.tv_sec = ::time(nullptr) - 2 * 86400, .tv_nsec = 0},
                             {.tv_sec = 0, .tv_nsec = UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Around a confined command nothing of the project is read but what it wrote (the cost follows
// what it wrote, not the project's size), and each entry is judged by itself: a file someone
// changed in place meanwhile stays theirs, one they removed is not made again; a new file lands
// where its folder's names did not change, but not in a folder whose names someone else changed
// (whether that name was there when the command began is not known).
TEST_F(WriteReportTest, AroundACommandOnlyWhatItWroteIsReadAndEachEntryIsJudgedByItself) {
  write_file(root() / "control/x", "x\n");
  set_read_long_ago(root() / "control");
  const timespec control = read_at(root() / "control");
  { const fs::directory_iterator reading(root() / "control"); }
  if (same_time(read_at(root() / "control"), control))
    GTEST_SKIP() << "this file system does not note when a folder is read";
  write_file(root() / "quiet/deep/a.txt", "a\n");
  write_file(root() / "src/b.txt", "b\n");
  write_file(root() / "busy/gone.txt", "gone\n");
  set_read_long_ago(root() / "quiet");
  set_read_long_ago(root() / "quiet/deep");
  const timespec quiet = read_at(root() / "quiet");
  const timespec deep = read_at(root() / "quiet/deep");
  const ShellResult r = run_with(
      "echo mine > src/b.txt && echo c > src/c.txt && echo mine > busy/gone.txt && "
      "echo mine > busy/mine.txt",
      [&] {
        write_file(root() / "src/b.txt", "theirs\n");  // in place: the folder's names stay
        fs::remove(root() / "busy/gone.txt");
      });
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_EQ(read_file(root() / "src/b.txt"), "theirs\n");
  EXPECT_EQ(read_file(root() / "src/c.txt"), "c\n");
  EXPECT_FALSE(fs::exists(root() / "busy/gone.txt"));
  EXPECT_FALSE(fs::exists(root() / "busy/mine.txt"));
  EXPECT_TRUE(same_time(read_at(root() / "quiet"), quiet)) << "the project was read through";
  EXPECT_TRUE(same_time(read_at(root() / "quiet/deep"), deep));
  for (const char* path : {"src/b.txt", "busy/gone.txt", "busy/mine.txt"}) {
    EXPECT_THAT(r.not_applied,
                HasSubstr("  - " + std::string(path) + " (changed while the command ran"));
    const fs::path kept = kept_file(root(), "unapplied", path);
    EXPECT_EQ(kept.empty() ? "(none)" : read_file(kept), "mine\n") << path;
  }
}

// What a path holds: its bytes, "(a link to <target>)", or "(nothing)".
std::string held(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  if (!fs::exists(status)) return "(nothing)";
  if (fs::is_symlink(status)) return "(a link to " + fs::read_symlink(path).string() + ")";
  if (fs::is_directory(status)) return "(a folder)";
  return read_file(path);
}

TEST_F(WriteReportTest, WritesIntoRepositoriesAndVilmepsOwnFilesNeverLand) {
  GitSandbox git;
  const TempDir elsewhere;
  git.init(elsewhere.path());
  fs::create_directories(root() / "sub");
  git.init(root() / "sub");
  write_file(root() / "team.gitconfig", "[core]\n");
  // The project's .git is a link to a repository elsewhere (which confined commands do not see).
  fs::create_directory_symlink(elsewhere.path() / ".git", root() / ".git");
  git.run(root(), {"config", "include.path", "../team.gitconfig"});
  const struct {
    std::string what;
    std::string command;
    std::string named;  // the path the result names
    fs::path watched;   // what must hold afterwards what it held before
  } cases[] = {
      {"the link replaced by a repository", "rm .git && git init -q .", ".git", root() / ".git"},
      {"a nested repository's settings", "echo planted >> sub/.git/config", "sub/.git",
       root() / "sub/.git/config"},
      {"the absent settings file", "echo '{}' > .vilmeprc", ".vilmeprc", root() / ".vilmeprc"},
      {"a file git reads its settings from", "echo fsmonitor >> team.gitconfig", "team.gitconfig",
       root() / "team.gitconfig"},
      {"a named pipe", "mkfifo pipe", "pipe", root() / "pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = held(c.watched);
    const ShellResult r = run(c.command + " && echo fine > fine.txt");
    EXPECT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
    EXPECT_EQ(held(c.watched), before);
    EXPECT_THAT(r.not_applied, HasSubstr("Never applied"));
    EXPECT_THAT(r.not_applied, HasSubstr("  - " + c.named));
    // What lies below a refused folder goes with it, unnamed.
    EXPECT_THAT(r.not_applied, ::testing::Not(HasSubstr("  - " + c.named + "/")));
    EXPECT_THAT(json::dumps_line(r.to_json()), HasSubstr("\"not_applied\": \"Never applied"));
    EXPECT_EQ(read_file(root() / "fine.txt"), "fine\n");
    fs::remove(root() / "fine.txt");
  }
}

// A folder holding the repository a `.git` link leads to, moved away and removed: neither lands,
// and the repository stays whole where the link finds it.
TEST_F(WriteReportTest, AFolderHoldingTheRepositoryIsNeitherMovedNorRemoved) {
  GitSandbox git;
  fs::create_directories(root() / "meta/repo");
  git.init(root() / "meta/repo");
  fs::create_directory_symlink("meta/repo/.git", root() / ".git");
  write_file(root() / "meta/notes.txt", "notes\n");
  const ShellResult r = run("mv meta meta2 && rm -rf meta2");
  EXPECT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_THAT(r.not_applied, HasSubstr("Never applied"));
  EXPECT_TRUE(fs::is_regular_file(root() / ".git/HEAD"));
  EXPECT_EQ(read_file(root() / "meta/notes.txt"), "notes\n");
}

TEST_F(WriteReportTest, NoRepositoryIsMadeWhereThereIsNoneAndVilmepsFolderIsNotSeen) {
  const struct {
    std::string what;
    std::string command;
  } cases[] = {
      {"git init", "git init -q ."},
      {"a repository's names by hand", "mkdir -p objects refs && echo 'ref: x' > HEAD"},
      {"a hook folder", "mkdir -p .git/hooks && echo planted > .git/hooks/pre-commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ShellResult r = run(c.command);
    EXPECT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
    EXPECT_FALSE(fs::exists(root() / ".git"));
    EXPECT_FALSE(fs::exists(root() / "HEAD"));
    EXPECT_THAT(r.not_applied, HasSubstr("Never applied"));
    for (const auto& entry : fs::directory_iterator(root()))
      if (entry.path().filename() != ".vilmep") fs::remove_all(entry.path());
  }
  // The program's folder is hidden: nothing of it is seen, nothing can be made in it; when the
  // project had none, none is left.
  fs::remove_all(root() / ".vilmep");
  const ShellResult r = run("ls -A .vilmep; mkdir .vilmep/x; echo made > .vilmep/y; true");
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_FALSE(fs::exists(root() / ".vilmep"));
}

// Any file may be one git reads its settings from (an include can name it): where git cannot
// say which, no file lands, and why is said; a removal touches no setting and lands.
TEST_F(WriteReportTest, WhereGitCannotListItsSettingsFilesNoFileLands) {
  GitSandbox git;
  git.init(root());
  write_file(root() / "a.txt", "a\n");
  write_file(root() / "old.txt", "old\n");
  files::append_file(root() / ".git/config", "[include\n");
  const ShellResult r =
      run("echo planted > a.txt && ln -s a.txt l && echo n > new.txt && rm old.txt");
  EXPECT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_EQ(read_file(root() / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "l")));
  EXPECT_FALSE(fs::exists(root() / "new.txt"));
  EXPECT_FALSE(fs::exists(root() / "old.txt"));
  EXPECT_THAT(r.not_applied,
              HasSubstr("Never applied (the command may not change these):\n  - a.txt (which files "
                        "git reads its settings from cannot be told: "));
  EXPECT_THAT(r.not_applied, HasSubstr("bad config line"));
  EXPECT_THAT(r.not_applied, HasSubstr("  - new.txt ("));
  EXPECT_THAT(r.not_applied, HasSubstr("  - l ("));
}

TEST_F(WriteReportTest, TwoConfinedCommandsAtOnceEachLandTheirOwn) {
  write_file(root() / "shared.txt", "start\n");
  aio::run([]() -> aio::Awaitable<void> {
    auto first = aio::spawn(run_shell_command(
        "sleep 0.5 && echo first > first.txt && echo first >> shared.txt && mkdir -p .git/hooks "
        "&& echo x > .git/hooks/pre-commit"));
    auto second = aio::spawn(
        run_shell_command("echo second > second.txt && echo second >> shared.txt && mkdir -p "
                          ".git/hooks && echo y > .git/hooks/post-checkout && sleep 1.5"));
    const ShellResult a = co_await first;
    const ShellResult b = co_await second;
    EXPECT_EQ(a.returncode, 0) << a.stderr_text;
    EXPECT_EQ(b.returncode, 0) << b.stderr_text;
    EXPECT_THAT(b.not_applied, HasSubstr("shared.txt (changed while the command ran"));
    EXPECT_THAT(a.not_applied, HasSubstr("Never applied"));
    EXPECT_THAT(b.not_applied, HasSubstr("Never applied"));
  }());
  EXPECT_EQ(read_file(root() / "first.txt"), "first\n");
  EXPECT_EQ(read_file(root() / "second.txt"), "second\n");
  EXPECT_EQ(read_file(root() / "shared.txt"), "start\nfirst\n");
  EXPECT_FALSE(fs::exists(root() / ".git"));
}

// A folder the command renamed moves whole only where it is still the folder the command began
// with: one the user put in its place meanwhile stays, the one it replaced too, the rename is
// named, and what the command wrote in the folder is kept beside.
TEST_F(WriteReportTest, AFolderReplacedWhileTheCommandRenamedItIsNotMoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders are renamed in place through root's overlay";
  write_file(root() / "src/m.c", "m\n");
  const ShellResult r = run_with("mv src lib && echo n > lib/n.c", [&] {
    fs::rename(root() / "src", root() / "src_old");
    write_file(root() / "src/user.c", "u\n");
  });
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_THAT(r.not_applied,
              HasSubstr("  - lib (renamed from src, which changed while the command ran; not "
                        "moved)"));
  EXPECT_EQ(read_file(root() / "src/user.c"), "u\n");
  EXPECT_EQ(read_file(root() / "src_old/m.c"), "m\n");
  EXPECT_FALSE(fs::exists(root() / "lib"));
  EXPECT_EQ(read_file(kept_file(root(), "unapplied", "lib/n.c")), "n\n");
}

TEST_F(WriteReportTest, ACommandThatTimedOutHasNothingApplied) {
  const ShellResult r =
      aio::run(run_shell_command("echo half > half.txt && sleep 30", {.timeout = 500ms}));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(fs::exists(root() / "half.txt"));
  EXPECT_EQ(r.not_applied, "The command did not finish: nothing it wrote was applied.");
}

TEST(DescribeUnapplied, ACommandThatWritesThousandsOfRefusedPathsIsToldOfAFewAndACount) {
  AppliedReport report;
  for (int i = 0; i < 5000; ++i)
    report.refused.push_back({".git/objects/" + std::to_string(i), "inside a repository"});
  report.kept.push_back({"a.txt", "changed while the command ran; that version stays"});
  const std::string lines = describe_unapplied(report);
  EXPECT_THAT(lines, HasSubstr("  - a.txt (changed while the command ran; that version stays)"));
  EXPECT_THAT(lines, HasSubstr("  - .git/objects/49 (inside a repository)"));
  EXPECT_THAT(lines, ::testing::Not(HasSubstr(".git/objects/50 ")));
  EXPECT_THAT(lines, ::testing::EndsWith("\n  and 4950 more"));
  EXPECT_LT(lines.size(), 5000u);
}

}  // namespace
}  // namespace vilmep::testing
