// The kept copies last by goals, not by commands, stay within their size bound on disk by what git
// can give back alone, and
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
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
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
#include "tests/vilmep/write_record/killed_runs.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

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

// A kept folder of a run outside any goal (a chat's command), last written `days` ago.
void chat_run(const fs::path& root, const std::string& run, int days) {
  const fs::path folder = root / ".vilmep/kept" / run;
  write_file(folder / "replaced/a.txt", "x");
  age(folder, days);
}

TEST(KeptCopies, ACommandOutsideAGoalIsNoGoal) {
  const TempDir dir;
  kept_run(dir.path(), "early", "goal-early", 10, 15);
  for (int i = 0; i < 19; ++i)
    kept_run(dir.path(), "later-" + std::to_string(i), "goal-" + std::to_string(i), 10, 1);
  // Chat commands after the twentieth goal: none of them counts as a goal of its own.
  for (int i = 0; i < 5; ++i)
    chat_run(dir.path(), "chat-" + std::to_string(i), 0);
  remove_expired_kept_runs(dir.path());
  EXPECT_TRUE(fs::exists(dir.path() / ".vilmep/kept/early"));
  EXPECT_TRUE(fs::exists(dir.path() / ".vilmep/kept/chat-0"));
}

// Adds the copy `path` of `bytes` bytes on disk (a sparse one: `size` bytes, none on disk) to the
// run folder `run`, listed as one git can give back or ignores where `restorable`.
void kept_copy_in(const fs::path& root, const std::string& run, const std::string& path,
                  std::size_t bytes, bool restorable, std::uintmax_t sparse_size = 0) {
  const fs::path folder = root / ".vilmep/kept" / run;
  write_file(folder / "replaced" / path, std::string(bytes, 'k'));
  if (sparse_size > 0) fs::resize_file(folder / "replaced" / path, sparse_size);
  if (restorable) {
    std::string list = fs::exists(folder / "restorable") ? read_file(folder / "restorable") : "";
    list += path;
    list.push_back('\0');
    write_file(folder / "restorable", list);
  }
}

// The bound counts what the copies git can give back or ignores take on disk and removes them
// alone, oldest run first, naming each; the user's only copies stay whatever their size, and a
// chat's command after a goal takes nothing of the goal's.
TEST(KeptCopies, TheBoundRemovesWhatGitCanGiveBackOldestFirstAndNeverTheOnlyCopy) {
  constexpr std::size_t kKiB = 1024;
  const struct {
    std::string what;
    std::uint64_t bound;
    std::vector<std::string> gone;  // of a1/out1.o, b1/out2.o, c1/out3.o
  } cases[] = {
      {"within", std::uint64_t{4} << 20, {}},
      {"the oldest goes first", 1300 * kKiB, {"a1/replaced/out1.o"}},
      {"down to the newest", std::uint64_t{1} << 20, {"a1/replaced/out1.o", "b1/replaced/out2.o"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TempDir dir;
    const fs::path root = dir.path();
    kept_run(root, "a1", "goal-a", 0, 3);
    kept_copy_in(root, "a1", "only.txt", 3 << 20, false);  // the user's only copy
    kept_copy_in(root, "a1", "out1.o", 600 * kKiB, true);
    kept_run(root, "b1", "goal-b", 0, 2);
    kept_copy_in(root, "b1", "out2.o", 600 * kKiB, true);
    // As large as it says, yet nothing on disk: it counts what it takes.
    kept_copy_in(root, "b1", "disk.img", 0, true, std::uintmax_t{1} << 30);
    chat_run(root, "c1", 1);
    kept_copy_in(root, "c1", "out3.o", 600 * kKiB, true);
    for (const char* run : {"a1", "b1", "c1"})
      age(root / ".vilmep/kept" / run, run[0] == 'a' ? 3 : run[0] == 'b' ? 2 : 1);
    const KeptPruning pruned = remove_expired_kept_runs(root, c.bound);
    std::vector<std::string> gone;
    for (const char* path : {"a1/replaced/out1.o", "b1/replaced/out2.o", "c1/replaced/out3.o"})
      if (!fs::exists(root / ".vilmep/kept" / path)) gone.push_back(path);
    EXPECT_EQ(gone, c.gone);
    EXPECT_EQ(read_file(root / ".vilmep/kept/a1/replaced/only.txt"), std::string(3 << 20, 'k'));
    EXPECT_TRUE(fs::exists(root / ".vilmep/kept/b1/replaced/disk.img"));
    EXPECT_LE(restorable_kept_bytes(root), c.bound);
    const std::string said = describe_kept_pruning(pruned, c.bound);
    if (c.gone.empty()) {
      EXPECT_EQ(said, "");
    } else {
      EXPECT_THAT(said, HasSubstr("kept_size_mb"));
      for (const std::string& path : c.gone)
        EXPECT_THAT(said, HasSubstr("  - .vilmep/kept/" + path));
    }
  }
}

// Only a whole number of MiB from 1 to 1 TiB bounds the copies; anything else is the default,
// never no bound, a bound of nothing, or a number out of range.
TEST(KeptCopies, TheBoundsOddValuesAreTheDefault) {
  for (const char* text : {"0", "-1", "\"big\"", "1e20", "1.5", "2e6", "null", "true"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(kept_bound(json::parse(std::string(R"({"kept_size_mb": )") + text + "}")),
              kDefaultKeptBound);
  }
  EXPECT_EQ(kept_bound(json::parse(R"({"kept_size_mb": 1})")), std::uint64_t{1} << 20);
  EXPECT_EQ(kept_bound(json::parse(R"({"kept_size_mb": 1048576})")), std::uint64_t{1} << 40);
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
  const std::string said = next_start_cleans(root);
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

// Killed right after a new name was placed and before its landing was noted: the next start
// says it landed; a name about to be placed that never was is not said to have landed.
TEST(DeadRuns, ANewNamePlacedRightBeforeAKillIsSaidToHaveLanded) {
  const TempDir dir;
  const fs::path root = dir.path();
  killed_after([&] {
    CommandOverlay run = CommandOverlay::make(root);
    RunJournal journal(run.run_fd());
    write_file(root / "new.txt", "the command's\n");
    journal.note_placing("new.txt", *entry_identity(run.root_fd(), "new.txt"));
    write_file(root / "never.txt", "the user's\n");
    EntryIdentity elsewhere = *entry_identity(run.root_fd(), "never.txt");
    ++elsewhere.inode;
    journal.note_placing("never.txt", elsewhere);
    run.keep_folder();
    ::kill(::getpid(), SIGKILL);
  });
  const std::string said = next_start_cleans(root);
  EXPECT_THAT(said, HasSubstr("These landed:\n  - new.txt\nThe rest did not."));
  EXPECT_EQ(read_file(root / "never.txt"), "the user's\n");
}

// A dead run's folder that cannot be removed is named to the user, with what to do.
TEST(DeadRuns, ARunFolderThatCannotBeRemovedIsNamed) {
  const TempDir dir;
  const fs::path root = dir.path();
  std::string name;
  killed_after([&] {
    CommandOverlay run = CommandOverlay::make(root);
    run.keep_folder();
    ::kill(::getpid(), SIGKILL);
  });
  for (const auto& entry : fs::directory_iterator(root / ".vilmep/runs")) {
    name = entry.path().filename().string();
    write_file(entry.path() / "stuck", "x");
    age(entry.path(), 1);
  }
  // An immutable file: not even root removes it.
  const int fd = ::open((root / ".vilmep/runs" / name / "stuck").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) {
    ::close(fd);
    GTEST_SKIP() << "this file system or user cannot make a file immutable";
  }
  const std::string said = clean_dead_runs(root);
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_THAT(said, HasSubstr("vilmep cannot remove .vilmep/runs/" + name));
  EXPECT_THAT(said, HasSubstr("remove it yourself"));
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
    const std::string said = next_start_cleans(root);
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
  const std::string said = next_start_cleans(root);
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
