// What a confined command's applied report replaces or removes is kept whatever git ignores and
// whatever its size, the copies git can give back held within their bound on disk, the copy's
// place made before the swap; a change of times or attributes alone lands; a rewrite with the same
// bytes is no change; removals of folders that hold ignored entries land whole; runs never share a
// kept folder. Real bubblewrap, overlays, git, and for a full disk an ext4 image mounted through a
// loop device.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "base/process/process.hpp"

#include "vilmep/session/goal_record.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/write_record/command_overlay.hpp"
#include "vilmep/write_record/kept_copies.hpp"
#include "vilmep/write_record/project_stats.hpp"
#include "vilmep/write_record/write_report.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/vilmep/confinement/confined_project.hpp"
#include "tests/vilmep/confinement/small_disk.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class KeptWrites : public ConfinedProject {
 protected:
  KeptWrites() {
    git_.init(project());
    write_file(project() / ".gitignore", ".vilmep/\n.env\ndata/\nbuild/\n__pycache__/\n");
    write_file(project() / "README", "readme\n");
    git_.run(project(), {"add", "-A"});
    git_.run(project(), {"commit", "-q", "-m", "base"});
  }

  ShellResult model(const std::string& command) { return run(command, CommandOrigin::kModel); }

  GitSandbox git_;
};

TEST_F(KeptWrites, WhatExistedIsKeptWhateverGitIgnoresAndRemovalsLandWhole) {
  const fs::path p = project();
  struct Case {
    std::string what;
    std::function<void()> before;       // the user's files
    std::vector<std::string> commands;  // run one after the other
    std::function<void()> lands;        // what the project holds afterwards, as in a plain shell
    std::vector<std::pair<std::string, std::string>> copies;  // kept path, bytes
  };
  const std::vector<Case> cases = {
      {"an ignored .env rewritten",
       [&] { write_file(p / ".env", "TOKEN=mine\n"); },
       {"echo TOKEN=model > .env"},
       [&] { EXPECT_EQ(read_file(p / ".env"), "TOKEN=model\n"); },
       {{".env", "TOKEN=mine\n"}}},
      {"an ignored .env and folder removed",
       [&] {
         write_file(p / ".env", "TOKEN=mine\n");
         write_file(p / "data/rows.csv", "1,2\n");
       },
       {"rm -rf .env data"},
       [&] {
         EXPECT_FALSE(fs::exists(p / ".env"));
         EXPECT_FALSE(fs::exists(p / "data"));
       },
       {{".env", "TOKEN=mine\n"}, {"data/rows.csv", "1,2\n"}}},
      {"ignored by the first command, removed by the second",
       [&] { write_file(p / "notes/todo.txt", "my notes\n"); },
       {"echo notes/ >> .gitignore", "rm -rf notes"},
       [&] { EXPECT_FALSE(fs::exists(p / "notes")); },
       {{"notes/todo.txt", "my notes\n"}}},
      {"rm -rf of an ignored build folder",
       [&] {
         write_file(p / "build/out.o", "object\n");
         write_file(p / "build/sub/deep.o", "deep\n");
       },
       {"rm -rf build"},
       [&] { EXPECT_FALSE(fs::exists(p / "build")); },
       {{"build/out.o", "object\n"}}},
      {"mv of a folder holding an ignored cache",
       [&] {
         write_file(p / "pkg/m.py", "m\n");
         write_file(p / "pkg/__pycache__/m.pyc", "pyc\n");
       },
       {"mv pkg lib"},
       [&] {
         EXPECT_FALSE(fs::exists(p / "pkg"));
         EXPECT_EQ(read_file(p / "lib/m.py"), "m\n");
         EXPECT_EQ(read_file(p / "lib/__pycache__/m.pyc"), "pyc\n");
       },
       // Root's overlay renames the folder in place: nothing is removed, so no copy is made.
       // Another user's mv copies the folder, and the old one is removed (kept).
       {{"pkg/__pycache__/m.pyc", ::geteuid() == 0 ? "(none)" : "pyc\n"}}},
      // Each kept name holds what the pair held, whichever name the apply takes first.
      {"a hard-linked pair, the first name removed and the second written",
       [&] {
         write_file(p / "a.txt", "pair\n");
         fs::create_hard_link(p / "a.txt", p / "b.txt");
       },
       {"rm a.txt && echo more >> b.txt"},
       [&] {
         EXPECT_FALSE(fs::exists(p / "a.txt"));
         EXPECT_EQ(read_file(p / "b.txt"), "pair\nmore\n");
       },
       {{"a.txt", "pair\n"}, {"b.txt", "pair\n"}}},
      {"a hard-linked pair, the first name written and the second removed",
       [&] {
         fs::remove(p / "b.txt");
         write_file(p / "c.txt", "pair\n");
         fs::create_hard_link(p / "c.txt", p / "d.txt");
       },
       {"echo more >> c.txt && rm d.txt"},
       [&] {
         EXPECT_EQ(read_file(p / "c.txt"), "pair\nmore\n");
         EXPECT_FALSE(fs::exists(p / "d.txt"));
       },
       {{"c.txt", "pair\n"}, {"d.txt", "pair\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    for (const std::string& command : c.commands) {
      const ShellResult r = model(command);
      ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
      EXPECT_EQ(r.not_applied, "");
    }
    c.lands();
    for (const auto& [path, bytes] : c.copies)
      EXPECT_EQ(kept_copy(p, "replaced", path), bytes) << path;
    EXPECT_TRUE(!fs::exists(p / ".vilmep/runs") || fs::is_empty(p / ".vilmep/runs"));
    git_.run(p, {"checkout", "-q", "--", ".gitignore"});
    fs::remove_all(p / ".vilmep/kept");
  }
}

// The user's only copy of a file (untracked and not ignored, or changed from what git holds) is
// kept whatever its size: the very file, renamed into the kept folder (no room taken that was not
// taken already; a sparse file as sparse as it was).
TEST_F(KeptWrites, TheOnlyCopyIsKeptWhateverItsSizeAsTheVeryFile) {
  const fs::path p = project();
  constexpr off_t kBig = off_t{300} << 20;
  const auto allocated = [&](const std::string& name) {
    const int fd = ::open((p / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::fallocate(fd, 0, 0, kBig), 0);
    ::close(fd);
  };
  const auto sparse = [&](const std::string& name, std::uintmax_t size) {
    write_file(p / name, "head\n");
    fs::resize_file(p / name, size);
  };
  const struct {
    std::string what;
    std::string path;
    std::function<void()> make;
    std::string command;
  } cases[] = {
      {"300 MB untracked, removed", "big.dat", [&] { allocated("big.dat"); }, "rm big.dat"},
      {"300 MB untracked, rewritten", "big.dat", [&] { allocated("big.dat"); }, "echo x > big.dat"},
      {"300 MB changed from what git holds, rewritten", "README", [&] { allocated("README"); },
       "echo x > README"},
      {"a sparse 10 GiB file, removed", "disk.img",
       [&] { sparse("disk.img", std::uintmax_t{10} << 30); }, "rm disk.img"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    struct stat mine {};
    ASSERT_EQ(::lstat((p / c.path).c_str(), &mine), 0);
    const ShellResult r = model(c.command);
    ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
    EXPECT_EQ(r.not_applied, "");
    const fs::path kept = kept_file(p, "replaced", c.path);
    ASSERT_FALSE(kept.empty()) << "not kept";
    struct stat held {};
    ASSERT_EQ(::lstat(kept.c_str(), &held), 0);
    EXPECT_EQ(held.st_ino, mine.st_ino);
    EXPECT_EQ(held.st_size, mine.st_size);
    EXPECT_EQ(held.st_blocks, mine.st_blocks);
    fs::remove_all(p / ".vilmep/kept");
    git_.run(p, {"checkout", "-q", "--", "README"});
  }
}

// After each report, the kept copies of what git can give back or ignores stay within the bound,
// counted on disk (10,000 small outputs take far more than their sizes say), the oldest going
// first and named; the user's only copy in the same report stays, however large.
TEST_F(KeptWrites, AfterEachReportTheCopiesGitCanGiveBackStayWithinTheBoundOnDisk) {
  const fs::path p = project();
  get_state().user_settings["kept_size_mb"] = 1;
  for (int i = 0; i < 10000; ++i)
    write_file(p / "build" / ("o" + std::to_string(i) + ".txt"), "old\n");
  const std::string notes(std::size_t{3} << 20, 'n');
  write_file(p / "notes.txt", notes);
  const ShellResult r = model(
      "i=0; while [ $i -lt 10000 ]; do echo new > build/o$i.txt; i=$((i+1)); done; "
      "echo mine > notes.txt");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_EQ(read_file(p / "build/o9999.txt"), "new\n");
  EXPECT_LE(restorable_kept_bytes(p), std::uint64_t{1} << 20);
  EXPECT_EQ(kept_copy(p, "replaced", "notes.txt"), notes);
  EXPECT_THAT(r.not_applied, HasSubstr("kept copies of files git can give back or ignores"));
  EXPECT_THAT(r.not_applied, HasSubstr("/replaced/build/o"));
  EXPECT_THAT(r.not_applied, HasSubstr(" more"));
  // A second run: still within the bound.
  const ShellResult again = model("echo newer > build/o1.txt && echo newer > build/o2.txt");
  ASSERT_EQ(again.returncode, 0) << again.stderr_text << again.error.value_or("");
  EXPECT_LE(restorable_kept_bytes(p), std::uint64_t{1} << 20);
  EXPECT_EQ(kept_copy(p, "replaced", "notes.txt"), notes);
}

// A change of times or of extended attributes alone lands: only a file written back with the
// same bytes at the time of its writing is no change.
TEST_F(KeptWrites, AChangeOfTimesOrAttributesAloneLands) {
  const fs::path p = project();
  write_file(p / "a.txt", "same\n");
  write_file(p / "ref", "r\n");
  const timespec long_ago[2] = {{.tv_sec = 1'000'000'000, .tv_nsec = 0},
                                {.tv_sec = 1'000'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (p / "ref").c_str(), long_ago, 0), 0);
  const struct {
    std::string what;
    std::string command;
    std::function<void()> lands;
  } cases[] = {
      {"touch -r", "touch -r ref a.txt",
       [&] { EXPECT_EQ(fs::last_write_time(p / "a.txt"), fs::last_write_time(p / "ref")); }},
      {"touch -d", "touch -d @1000000000 a.txt",
       [&] { EXPECT_EQ(fs::last_write_time(p / "a.txt"), fs::last_write_time(p / "ref")); }},
      {"an extended attribute",
       "/usr/bin/python3 -c \"import os; os.setxattr('a.txt', 'user.note', b'kept')\"",
       [&] {
         char value[16] = {};
         EXPECT_EQ(::getxattr((p / "a.txt").c_str(), "user.note", value, sizeof value), 4);
         EXPECT_EQ(std::string(value), "kept");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(p / "a.txt", "same\n");
    const ShellResult r = model(c.command);
    ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
    EXPECT_EQ(r.not_applied, "");
    EXPECT_THAT(r.changed_files, ::testing::ElementsAre("a.txt"));
    c.lands();
    EXPECT_EQ(read_file(p / "a.txt"), "same\n");
  }
}

TEST_F(KeptWrites, AFileWrittenBackWithTheSameBytesIsNoChange) {
  const fs::path p = project();
  write_file(p / "a.txt", "same\n");
  write_file(p / "link-target", "t\n");
  fs::create_symlink("link-target", p / "l");
  // A database opened for writing and closed untouched: its whole copy is in the upper folder.
  ASSERT_EQ(::truncate((p / "README").c_str(), 64 << 20), 0);
  const struct {
    std::string what;
    std::string command;
  } cases[] = {
      {"rewritten with the same bytes", "cp a.txt /tmp/a && cp /tmp/a a.txt"},
      {"opened for writing only", "exec 3<>README"},
      {"a link made again", "rm l && ln -s link-target l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ShellResult r = model(c.command);
    ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
    EXPECT_EQ(r.not_applied, "");
    EXPECT_THAT(r.changed_files, ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(p / ".vilmep/kept"));
  }
}

TEST_F(KeptWrites, AKeptFolderThatMayNotBeUsedLeavesTheUsersFileAsItWas) {
  const fs::path p = project();
  const TempDir elsewhere;
  const struct {
    std::string what;
    std::function<void()> spoil;
  } cases[] = {
      {"a link", [&] { fs::create_directory_symlink(elsewhere.path(), p / ".vilmep/kept"); }},
      {"writable by the group",
       [&] {
         fs::create_directories(p / ".vilmep/kept");
         fs::permissions(p / ".vilmep/kept", fs::perms(0775));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(p / "a.txt", "the user's edit\n");
    fs::create_directories(p / ".vilmep");
    c.spoil();
    const ShellResult r = model("echo the model > a.txt");
    EXPECT_EQ(read_file(p / "a.txt"), "the user's edit\n");
    EXPECT_THAT(r.not_applied, HasSubstr("Could not be applied (left as they were):\n  - a.txt"));
    fs::remove_all(p / ".vilmep/kept");
    fs::remove(p / ".vilmep/kept");
  }
}

TEST_F(KeptWrites, ARunNeverWritesIntoAKeptFolderThatExists) {
  const fs::path p = project();
  write_file(p / "a.txt", "today's\n");
  // The kept folders another session of the same process id may have left.
  for (int n = 0; n < 300; ++n)
    write_file(p / ".vilmep/kept" / (std::to_string(::getpid()) + "-" + std::to_string(n)) /
                   "replaced/a.txt",
               "older\n");
  const ShellResult r = model("echo new > a.txt");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  int older = 0;
  bool today = false;
  for (const auto& run : fs::directory_iterator(p / ".vilmep/kept")) {
    const std::string held = read_file(run.path() / "replaced/a.txt");
    older += held == "older\n";
    today = today || held == "today's\n";
  }
  EXPECT_EQ(older, 300);
  EXPECT_TRUE(today);
}

TEST_F(KeptWrites, OnANearlyFullDiskTheUsersVersionIsNeverLost) {
  const fs::path p = project();
  SmallDisk disk(p);
  if (!disk.mounted()) GTEST_SKIP() << "needs root and a loop device to mount an ext4 image";
  fs::create_directories(p / ".vilmep/runs");
  for (std::uintmax_t left : {4096u, 8192u, 12288u, 16384u, 20480u, 24576u, 32768u}) {
    SCOPED_TRACE(left);
    fs::remove_all(p / ".vilmep/kept");
    write_file(p / "a.txt", "the user's edit\n");
    disk.leave(left);
    const ShellResult r = model("echo the model > a.txt");
    const std::string now = read_file(p / "a.txt");
    if (now == "the user's edit\n") {
      if (r.returncode == 0) EXPECT_THAT(r.not_applied, HasSubstr("a.txt"));
    } else {
      EXPECT_EQ(now, "the model\n");
      EXPECT_EQ(kept_copy(p, "replaced", "a.txt"), "the user's edit\n");
    }
  }
  // A goal's checkpoint copies first what a folder the command moved holds: where only those
  // copies find no room, nothing is applied, and what the user had stays where it was.
  bool copied = false;
  Issue& goal = *get_workflow_state().issue;
  goal.before_applying_report = [&](const std::vector<PendingWrite>&) {
    copied = true;
    return std::vector<UnseenChange>{};
  };
  fs::remove_all(p / ".vilmep/kept");
  disk.clear();
  write_file(p / "a.txt", "the user's edit\n");
  const std::string big(std::size_t{2} << 20, 'b');
  write_file(p / "pkg/big.bin", big);
  disk.leave(std::uintmax_t{2} << 20);
  const ShellResult r = model("mv pkg lib && echo the model > a.txt");
  EXPECT_FALSE(copied);
  EXPECT_THAT(r.not_applied, HasSubstr("  - lib (nothing was applied: there is no room to keep "
                                       "copies of what it replaces first"));
  EXPECT_THAT(r.not_applied, HasSubstr("  - a.txt (nothing was applied"));
  EXPECT_EQ(read_file(p / "a.txt"), "the user's edit\n");
  EXPECT_FALSE(fs::exists(p / "lib"));
  ASSERT_TRUE(fs::is_regular_file(p / "pkg/big.bin"));
  EXPECT_EQ(read_file(p / "pkg/big.bin"), big);
  // A removal refused the same way is said as not applied, and the file stays.
  const ShellResult removed = model("rm pkg/big.bin");
  goal.before_applying_report = nullptr;
  EXPECT_FALSE(copied);
  EXPECT_THAT(removed.not_applied, HasSubstr("  - pkg/big.bin (nothing was applied: there is no "
                                             "room to keep copies of what it replaces first"));
  EXPECT_EQ(read_file(p / "pkg/big.bin"), big);
}

// On a file system that keeps whole seconds, a write just before a command is not taken for one
// made while it ran: the command's moment waits for the file clock's next second.
TEST_F(KeptWrites, OnAWholeSecondFileSystemAWriteJustBeforeTheCommandIsNoChangeDuringIt) {
  const fs::path p = project();
  SmallDisk disk(p, "-I 128");
  if (!disk.mounted()) GTEST_SKIP() << "needs root and a loop device to mount an ext4 image";
  fs::create_directories(p / ".vilmep/runs");
  // Just past the start of a second, so that the write and the command's start share it.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec + 5'000'000));
  write_file(p / "a.txt", "the user's\n");
  const ShellResult r = model("echo the model > a.txt");
  ASSERT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
  EXPECT_EQ(r.not_applied, "");
  EXPECT_EQ(read_file(p / "a.txt"), "the model\n");
  EXPECT_EQ(kept_copy(p, "replaced", "a.txt"), "the user's\n");
}

// What a command wrote into memory is copied onto the project's disk as it lands: where the disk
// has no room for it, nothing is applied and the project stays as it was.
TEST_F(KeptWrites, WritesInMemoryTheDiskHasNoRoomForAreNotApplied) {
  const fs::path p = project();
  SmallDisk disk(p);
  if (!disk.mounted()) GTEST_SKIP() << "needs root and a loop device to mount an ext4 image";
  write_file(p / "a.txt", "the user's edit\n");
  disk.leave(std::uintmax_t{2} << 20);
  CommandOverlay run =
      CommandOverlay::make(p, {.upper_in_memory = true, .memory_bytes = std::uint64_t{64} << 20});
  const ProjectStats before = ProjectStats::since_now(run.root_fd(), run.run_fd());
  const process::Result r = process::run(
      {.argv = {"/bin/sh", "-c", "head -c 4194304 /dev/zero > big.bin && echo the model > a.txt"},
       .cwd = p.string(),
       .confinement =
           process::Confinement{.work_folder = p.string(),
                                .overlay = run.overlay(),
                                .read_folders = {"/usr", "/bin", "/lib", "/lib64", "/etc"},
                                .hidden = {(p / ".vilmep").string()}}},
      {.timeout = std::chrono::seconds(60)});
  ASSERT_EQ(r.returncode, 0) << r.err;
  run.take_layers();
  ASSERT_TRUE(run.layers().front().in_memory);
  const AppliedReport applied = apply_write_report(run, before, {});
  EXPECT_TRUE(applied.applied.empty());
  EXPECT_THAT(describe_unapplied(applied),
              HasSubstr("big.bin (nothing was applied: there is no room for what it wrote, which "
                        "waits in memory"));
  EXPECT_EQ(read_file(p / "a.txt"), "the user's edit\n");
  EXPECT_FALSE(fs::exists(p / "big.bin"));
}

// A file of two names rewritten on a nearly full disk: whatever room is left, each name holds a
// whole version (the user's, or what the command left), never part of one, and a message that
// says a file was left as it was is true. With the most room, the command's version lands.
TEST_F(KeptWrites, OnANearlyFullDiskAFileOfTwoNamesIsNeverHalfWritten) {
  const fs::path p = project();
  SmallDisk disk(p);
  if (!disk.mounted()) GTEST_SKIP() << "needs root and a loop device to mount an ext4 image";
  fs::create_directories(p / ".vilmep/runs");
  const std::string old(std::size_t{1} << 20, 'o');
  const std::string whole(std::size_t{2} << 20, 'n');
  const std::vector<std::uintmax_t> rooms = {std::uintmax_t{256} << 10, std::uintmax_t{1536} << 10,
                                             std::uintmax_t{2560} << 10, std::uintmax_t{3584} << 10,
                                             std::uintmax_t{5} << 20};
  for (const std::uintmax_t left : rooms) {
    SCOPED_TRACE(left);
    fs::remove_all(p / ".vilmep/kept");
    fs::remove(p / "data.bin");
    fs::remove(p / "twin.bin");
    write_file(p / "data.bin", old);
    fs::create_hard_link(p / "data.bin", p / "twin.bin");
    disk.leave(left);
    const ShellResult r = model("head -c 2097152 /dev/zero | tr '\\0' n > data.bin");
    const std::string now = read_file(p / "data.bin");
    const std::string twin = read_file(p / "twin.bin");
    if (r.returncode == 0) EXPECT_TRUE(now == old || now == whole) << now.size();
    EXPECT_TRUE(now == old || now.find_first_not_of('n') == std::string::npos) << now.size();
    EXPECT_TRUE(twin == old || twin == now) << twin.size();
    if (r.not_applied.find("left as they were") != std::string::npos) EXPECT_EQ(now, old);
    if (now != old) EXPECT_EQ(kept_copy(p, "replaced", "data.bin"), old);
    if (left == rooms.back()) {
      EXPECT_EQ(r.returncode, 0) << r.stderr_text << r.error.value_or("");
      EXPECT_EQ(r.not_applied, "");
      EXPECT_TRUE(now == whole) << now.size();
      EXPECT_EQ(kept_copy(p, "replaced", "data.bin"), old);
    }
  }
}

}  // namespace
}  // namespace vilmep::testing
