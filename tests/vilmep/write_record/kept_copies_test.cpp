// The kept copies last by goals, not by commands, stay within their size bound by whole goals, and
// what a killed vilmep left of a run is cleaned at the next start, saying what of its report
// landed. Real folders, and real processes killed with SIGKILL.
#include "vilmep/write_record/kept_copies.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/process/process.hpp"

#include "vilmep/write_record/command_overlay.hpp"
#include "vilmep/write_record/dead_runs.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/write_report.hpp"

#include "tests/support/kept_files.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Sets the modification time of `path` to `days` days ago.
void age(const fs::path& path, int days) {
  const timespec then{.tv_sec = ::time(nullptr) - days * 24 * 3600, .tv_nsec = 0};
  const timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A kept folder of a run of the goal `goal`, holding `bytes` bytes, last written `days` ago.
void kept_run(const fs::path& root, const std::string& run, const std::string& goal,
              std::size_t bytes, int days) {
  const fs::path folder = root / ".vilmep/kept" / run;
  write_file(folder / "replaced/a.txt", std::string(bytes, 'x'));
  write_file(folder / "goal", goal);
  age(folder, days);
}

TEST(KeptCopies, AGoalOfManyCommandsCountsAsOneGoal) {
  const TempDir dir;
  // One goal ran 25 commands two weeks ago; 19 goals came after it.
  for (int i = 0; i < 25; ++i)
    kept_run(dir.path(), "early-" + std::to_string(i), "goal-early", 10, 15);
  for (int i = 0; i < 19; ++i)
    kept_run(dir.path(), "later-" + std::to_string(i), "goal-" + std::to_string(i), 10, 1);
  remove_expired_kept_runs(dir.path());
  int left = 0;
  for (const auto& entry : fs::directory_iterator(dir.path() / ".vilmep/kept"))
    left += entry.path().filename().string().starts_with("early-");
  EXPECT_EQ(left, 25);
  // A twenty-first goal: the early one is neither among the last 20 nor younger than 14 days.
  kept_run(dir.path(), "newest", "goal-newest", 10, 0);
  remove_expired_kept_runs(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / ".vilmep/kept/early-0"));
  EXPECT_TRUE(fs::exists(dir.path() / ".vilmep/kept/later-0"));
}

TEST(KeptCopies, OverTheBoundWholeGoalsGoOldestFirstAndItIsSaid) {
  const struct {
    std::string what;
    std::uint64_t bound;
    std::vector<std::string> left;  // the runs left, of a1 a2 (old goal), b1 (middle), c1 (new)
    std::string said;
  } cases[] = {
      {"within", 4000, {"a1", "a2", "b1", "c1"}, ""},
      {"the oldest goal goes whole",
       2500,
       {"b1", "c1"},
       "Removed the kept copies of 1 earlier goal"},
      {"the newest stays, whatever its size", 100, {"c1"}, "of 2 earlier goals"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    kept_run(dir.path(), "a1", "goal-a", 500, 3);
    kept_run(dir.path(), "a2", "goal-a", 500, 3);
    kept_run(dir.path(), "b1", "goal-b", 1000, 2);
    kept_run(dir.path(), "c1", "goal-c", 1000, 1);
    const KeptPruning pruned = remove_expired_kept_runs(dir.path(), c.bound);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path() / ".vilmep/kept"))
      left.push_back(entry.path().filename().string());
    EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(c.left));
    const std::string said = describe_kept_pruning(pruned, c.bound);
    if (c.said.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_THAT(said, HasSubstr(c.said));
      EXPECT_THAT(said, HasSubstr("kept_size_mb"));
    }
    EXPECT_EQ(kept_bytes(dir.path()), pruned.kept_bytes);
  }
}

// Runs `body` in a child process that then dies by SIGKILL, as a killed vilmep would.
void killed_after(const std::function<void()>& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    body();
    ::kill(::getpid(), SIGKILL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
}

TEST(DeadRuns, WhatAKilledRunLeftIsCleanedAndWhatOfItLandedIsSaid) {
  const TempDir dir;
  const fs::path root = dir.path();
  const auto upper_of = [&](const fs::path& run) { return run / "upper"; };
  fs::path mid_command;
  fs::path mid_apply;
  // Killed while the command ran: what it wrote is in its upper folder.
  killed_after([&] {
    CommandOverlay run = CommandOverlay::make(root);
    write_file(upper_of(root / run.shown_folder()) / "out.o", "object\n");
    run.keep_folder();
  });
  // Killed while its report was applied, its journal open: a.txt landed, b.txt was being swapped.
  killed_after([&] {
    CommandOverlay run = CommandOverlay::make(root);
    write_file(upper_of(root / run.shown_folder()) / "b.txt", "what the project held\n");
    RunJournal journal(run.run_fd());
    journal.note(JournalMark::kLanded, "a.txt");
    journal.note(JournalMark::kSwapping, "b.txt");
    run.keep_folder();
    ::kill(::getpid(), SIGKILL);
  });
  // A live run of this process is left alone.
  const CommandOverlay live = CommandOverlay::make(root);
  for (const auto& entry : fs::directory_iterator(root / ".vilmep/runs"))
    age(entry.path(), 1);
  const std::string said = clean_dead_runs(root);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root / ".vilmep/runs"))
    left.push_back(entry.path().filename().string());
  EXPECT_THAT(left, ::testing::ElementsAre(live.name()));
  EXPECT_THAT(said, HasSubstr("These landed:\n  - a.txt\nThe rest did not."));
  EXPECT_THAT(said, HasSubstr("  - b.txt"));
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(root / ".vilmep/kept"))
    kept = kept || (fs::exists(entry.path() / "unfinished/b.txt") &&
                    read_file(entry.path() / "unfinished/b.txt") == "what the project held\n");
  EXPECT_TRUE(kept);
  EXPECT_EQ(clean_dead_runs(root), "");
}

// Killed after thousands of a command's files landed: the next start names their folder with a
// count, not the first fifty and a number.
TEST(DeadRuns, ThousandsOfLandedFilesAreTheirFolderWithACount) {
  const TempDir dir;
  const fs::path root = dir.path();
  killed_after([&] {
    CommandOverlay run = CommandOverlay::make(root);
    RunJournal journal(run.run_fd());
    for (int i = 0; i < 4831; ++i) {
      journal.note(JournalMark::kLanded, "node_modules/p" + std::to_string(i) + "/index.js");
      journal.note(JournalMark::kLanded, "node_modules/p" + std::to_string(i) + "/lib/x.js");
    }
    run.keep_folder();
    ::kill(::getpid(), SIGKILL);
  });
  for (const auto& entry : fs::directory_iterator(root / ".vilmep/runs"))
    age(entry.path(), 1);
  EXPECT_THAT(clean_dead_runs(root),
              HasSubstr("These landed:\n  - node_modules/ (9662 files)\nThe rest did not."));
}

// Killed at each point of a file's swap: the next start says whether the command's version
// landed and where the user's version is, and keeps whichever waited in the run's folder.
TEST(DeadRuns, AFileKilledAtEachPointOfItsSwapIsNamedWhereTheUsersVersionIs) {
  enum class Point { kBeforeTheSwap, kAfterTheSwap, kAfterItWasKept };
  struct Case {
    std::string what;
    Point point;
    std::string said;
    std::string in_place;
    std::string kept_in;  // the run's kept folder that holds the copy of a.txt
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"before the swap", Point::kBeforeTheSwap,
       "None of them landed.\nThe rest did not.\nYour version of these stays; the command's is "
       "kept in .vilmep/kept/",
       "yours\n", "unfinished", "theirs\n"},
      {"after the swap", Point::kAfterTheSwap,
       "These landed:\n  - a.txt\nThe rest did not.\nYour version of these was swapped out for "
       "the command's and is kept in .vilmep/kept/",
       "theirs\n", "unfinished", "yours\n"},
      {"after the user's version was kept", Point::kAfterItWasKept,
       "These landed:\n  - a.txt\nThe rest did not.\nYour version of these was replaced by the "
       "command's and is kept in .vilmep/kept/",
       "theirs\n", "replaced", "yours\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const fs::path root = dir.path();
    write_file(root / "a.txt", "yours\n");
    killed_after([&] {
      CommandOverlay run = CommandOverlay::make(root);
      const fs::path upper = root / run.shown_folder() / "upper";
      const EntryIdentity yours = *entry_identity(run.root_fd(), "a.txt");
      RunJournal journal(run.run_fd());
      if (c.point == Point::kBeforeTheSwap) {
        write_file(upper / "a.txt", "theirs\n");
      } else if (c.point == Point::kAfterTheSwap) {
        fs::rename(root / "a.txt", upper / "a.txt");
        write_file(root / "a.txt", "theirs\n");
      } else {
        std::string kept;
        make_kept_folder(root, run.name(), "", &kept);
        journal.note(JournalMark::kKeptIn, kept);
        fs::create_directories(root / ".vilmep/kept" / kept / "replaced");
        fs::rename(root / "a.txt", root / ".vilmep/kept" / kept / "replaced/a.txt");
        write_file(root / "a.txt", "theirs\n");
      }
      journal.note_swap("a.txt", yours, "upper/a.txt");
      run.keep_folder();
      ::kill(::getpid(), SIGKILL);
    });
    for (const auto& entry : fs::directory_iterator(root / ".vilmep/runs"))
      age(entry.path(), 1);
    const std::string said = clean_dead_runs(root);
    EXPECT_THAT(said, HasSubstr(c.said));
    EXPECT_EQ(read_file(root / "a.txt"), c.in_place);
    EXPECT_EQ(kept_copy(root, c.kept_in, "a.txt"), c.kept);
    EXPECT_TRUE(fs::is_empty(root / ".vilmep/runs"));
  }
}

// Killed while what the run moved waited in the project: a folder taken to the root of the file
// system mounted inside the project goes back to its own old path, and a copy the kill cut short
// beside a place of the run's goes.
TEST(DeadRuns, WhatWaitedInTheProjectGoesBackToItsOwnPathAndACopyCutShortGoes) {
  const TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "mnt/sub");
  killed_after([&] {
    CommandOverlay run = CommandOverlay::make(root);
    const std::string moving = ".vilmep-" + run.name() + "-moving-0";
    const std::string stage = ".vilmep-" + run.name() + "-stage-1";
    RunJournal journal(run.run_fd());
    journal.note(JournalMark::kPlaced, "project:mnt/" + moving);
    journal.note_taking("project:mnt/" + moving, "mnt/sub/foo");
    write_file(root / "mnt" / moving / "f.txt", "mine\n");
    journal.note(JournalMark::kPlaced, "project:mnt/sub/" + stage);
    write_file(root / "mnt/sub" / (stage + ".copying"), "part of a copy");
    run.keep_folder();
    ::kill(::getpid(), SIGKILL);
  });
  for (const auto& entry : fs::directory_iterator(root / ".vilmep/runs"))
    age(entry.path(), 1);
  clean_dead_runs(root);
  EXPECT_EQ(read_file(root / "mnt/sub/foo/f.txt"), "mine\n");
  const auto names = [](const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder))
      found.push_back(entry.path().filename().string());
    return found;
  };
  EXPECT_THAT(names(root / "mnt"), ::testing::ElementsAre("sub"));
  EXPECT_THAT(names(root / "mnt/sub"), ::testing::ElementsAre("foo"));
  EXPECT_TRUE(fs::is_empty(root / ".vilmep/runs"));
}

// Killed while applying a report after it took a folder the command renamed from its old path and
// before it put it at its new one: the folder is kept whole at its own path, named by it.
TEST(DeadRuns, AFolderKilledBetweenItsTakeAndItsPutIsKeptAndNamedByItsOwnPath) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders are renamed in place through root's overlay";
  const TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "pkg/m.py", "mine\n");
  // A file of two names, replaced between the take and the put: its kept copy is made a file of
  // its own (its other name keeps what it held), past the most the process may write, and the
  // kernel ends it there (SIGXFSZ), after the command's version went in.
  const std::string held(std::size_t{1} << 20, 'a');
  write_file(root / "a.txt", held);
  fs::create_hard_link(root / "a.txt", root / "b.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the file clock's tick
  killed_after([&] {
    CommandOverlay run = CommandOverlay::make(root);
    const ProjectStats before = ProjectStats::since_now(run.root_fd(), run.run_fd());
    const process::Result r = process::run(
        {.argv = {"/bin/sh", "-c", "mv pkg lib && echo more >> a.txt"},
         .cwd = root.string(),
         .confinement =
             process::Confinement{.work_folder = root.string(),
                                  .overlay = run.overlay(),
                                  .read_folders = {"/usr", "/bin", "/lib", "/lib64", "/etc"},
                                  .hidden = {(root / ".vilmep").string()}}},
        {.timeout = std::chrono::seconds(60)});
    if (r.returncode != 0) ::_exit(1);
    run.keep_folder();
    const rlimit no_core{0, 0};
    const rlimit small{64 << 10, 64 << 10};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0 || ::setrlimit(RLIMIT_FSIZE, &small) != 0)
      ::_exit(1);
    apply_write_report(run, before, {});
  });
  for (const auto& entry : fs::directory_iterator(root / ".vilmep/runs"))
    age(entry.path(), 1);
  const std::string said = clean_dead_runs(root);
  EXPECT_THAT(said, HasSubstr("These landed:\n  - a.txt\nThe rest did not."));
  EXPECT_THAT(said, HasSubstr("Your version of these was replaced by the command's and is kept in "
                              ".vilmep/kept/"));
  EXPECT_THAT(said, HasSubstr("/replaced:\n  - a.txt"));
  EXPECT_THAT(said, HasSubstr("each is kept whole, as it was, in .vilmep/kept/"));
  EXPECT_THAT(said, HasSubstr("/unfinished:\n  - pkg"));
  EXPECT_THAT(said, ::testing::Not(HasSubstr("moving")));
  EXPECT_EQ(kept_copy(root, "unfinished", "pkg/m.py"), "mine\n");
  EXPECT_FALSE(fs::exists(root / "lib"));
  EXPECT_EQ(read_file(root / "a.txt"), held + "more\n");
  EXPECT_EQ(read_file(root / "b.txt"), held);
  EXPECT_TRUE(kept_copy(root, "replaced", "a.txt") == held) << "the user's version is not kept";
  EXPECT_TRUE(fs::is_empty(root / ".vilmep/runs"));
}

}  // namespace
}  // namespace vilmep::testing
