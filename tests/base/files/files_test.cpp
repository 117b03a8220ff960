/*
 * Checks reading with limits, copying with metadata, atomic writing, path resolution and the
 * expansion of "~" and variables, on real files in temporary folders. Failures are compared by
 * error code or exception type, and by message where the text matters. After many calls the tests
 * also count the folder's entries, because a temporary file left behind would show up in no other
 * way. The containment tests share a fixture with a root and a folder outside it, and check where
 * paths through links, missing names and ".." really end.
 */
#include "base/files/files.hpp"

#include <filesystem>
#include <ios>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

#include "tests/support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using vilmep::testing::read_file;
using vilmep::testing::ScopedEnv;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;

// Keeps the permission, set-id and sticky bits and drops the file type. stat follows a link, so
// the mode is that of its target.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Counts direct entries, hidden ones included, so a leftover temporary file changes the number.
std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(Files, ReadFileReadsBytesAndNamesThePathOnFailure) {
  TempDir dir;
  // The length is explicit so that the NUL in the middle is written and compared too.
  write_file(dir / "a", std::string("x\0y\xff", 4));
  EXPECT_EQ(files::read_file(dir / "a"), std::string("x\0y\xff", 4));
  try {
    files::read_file(dir / "missing");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find((dir / "missing").string()), std::string::npos);
  }
  try {
    // Reading a folder must fail with its own error and not give empty content.
    files::read_file(dir.path());
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
}

TEST(Files, ReadFileAtMostStopsOneBytePastTheLimit) {
  TempDir dir;
  write_file(dir / "four", "abcd");
  write_file(dir / "empty", "");
  // A file of exactly the limit is returned whole; one byte more gives no value.
  EXPECT_EQ(files::read_file_at_most(dir / "four", 4), "abcd");
  EXPECT_EQ(files::read_file_at_most(dir / "four", 3), std::nullopt);
  EXPECT_EQ(files::read_file_at_most(dir / "empty", 0), "");
  EXPECT_EQ(files::read_file_at_most(dir / "four", 0), std::nullopt);
  // Its size says nothing and it never ends: only the bytes up to the limit are read.
  EXPECT_EQ(files::read_file_at_most("/dev/zero", 1000), std::nullopt);
  // Failures to read throw, which leaves the empty result to mean "over the limit" and nothing
  // else.
  EXPECT_THROW(files::read_file_at_most(dir / "missing", 10), std::system_error);
  EXPECT_THROW(files::read_file_at_most(dir.path(), 10), std::system_error);
}

// What is not a regular file is refused at once (a pipe without a writer would block, a device
// never ends), and an oversized file before anything is read: a 1 GiB sparse file costs nothing.
TEST(Files, ReadRegularFileRefusesSpecialAndOversizedFilesBeforeReading) {
  TempDir dir;
  write_file(dir / "small", "abcd");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // The link is followed, so the refusal names the device behind it.
  fs::create_symlink("/dev/zero", dir / "zero");
  {
    files::UniqueFd big(::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::ftruncate(big.get(), off_t{1} << 30), 0);
  }
  EXPECT_EQ(files::read_regular_file(dir / "small", 4), "abcd");
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"pipe", "is a named pipe, not a regular file"},
      {"zero", "is a device, not a regular file"},
      {"big", "is larger than 1048576 bytes"},
      {"small", "is larger than 3 bytes"},
  };
  for (const Case& c : cases) {
    // 1 << 20 is the 1048576 in the message for "big"; "small" holds 4 bytes and is one over its
    // limit of 3.
    const std::size_t limit = c.name == "small" ? 3 : 1 << 20;
    try {
      files::read_regular_file(dir / c.name, limit);
      ADD_FAILURE() << c.name << " was read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), (dir / c.name).string() + " " + c.expected) << c.name;
    }
  }
  // The loop above catches both as std::runtime_error; here the exact types are checked, by which
  // a caller can tell the two refusals apart.
  EXPECT_THROW(files::read_regular_file(dir / "big", 1 << 20), files::FileTooLargeError);
  EXPECT_THROW(files::read_regular_file(dir / "pipe", 10), files::NotRegularFileError);
}

// With a limit, a source over it, or one that is not a regular file, is refused before anything
// is written.
TEST(Files, CopyWithMetadataRefusesWhatIsOverItsLimitBeforeWriting) {
  TempDir dir;
  write_file(dir / "from", std::string(100000, 'a'));
  files::UniqueFd in(::open((dir / "from").c_str(), O_RDONLY | O_CLOEXEC));
  const std::string grown = std::string(100000, 'a');
  // All copies read from one descriptor, so it is rewound before each; otherwise the second copy
  // would start at the end of the source. The output is opened empty, and ownership of it passes
  // to the copy.
  const auto copy_to = [&](const char* name, std::optional<std::uintmax_t> limit) {
    files::UniqueFd out(
        ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ::lseek(in.get(), 0, SEEK_SET);
    files::copy_with_metadata(in.get(), std::move(out), dir / "from", dir / name, limit);
  };
  copy_to("to", std::nullopt);
  EXPECT_EQ(read_file(dir / "to"), grown);
  // The source is one byte over this limit; the file made for the output must still be empty
  // afterwards.
  EXPECT_THROW(copy_to("limited", 99999), files::FileTooLargeError);
  EXPECT_EQ(read_file(dir / "limited"), "");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  // O_NONBLOCK lets the open return although the pipe has no writer; without it the test would
  // hang here.
  files::UniqueFd pipe(::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  files::UniqueFd out(::open((dir / "p").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_THROW(files::copy_with_metadata(pipe.get(), std::move(out), dir / "pipe", dir / "p", 10),
               files::NotRegularFileError);
}

// The copy of a sparse file keeps its holes: only its data takes room on the disk.
TEST(Files, CopyWithMetadataKeepsTheHolesOfASparseFile) {
  TempDir dir;
  // Four bytes at the start, four at 8 MiB and a size of 9 MiB, so nearly the whole file is holes.
  const off_t tail_at = off_t{8} << 20;
  {
    files::UniqueFd fd(
        ::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd.get(), "tail", 4, tail_at), 4);
    ASSERT_EQ(::ftruncate(fd.get(), tail_at + (off_t{1} << 20)), 0);  // a hole at the end too
  }
  struct stat source {};
  ASSERT_EQ(::stat((dir / "sparse").c_str(), &source), 0);
  // st_blocks counts units of 512 bytes. When the source itself takes 1 MiB or more, the file
  // system stored the holes as data and the copy cannot be judged.
  if (source.st_blocks * 512 >= (1 << 20)) GTEST_SKIP() << "this file system keeps no holes";
  files::copy_with_metadata(dir / "sparse", dir / "copy");
  struct stat copy {};
  ASSERT_EQ(::stat((dir / "copy").c_str(), &copy), 0);
  EXPECT_EQ(copy.st_size, source.st_size);
  // A copy that wrote the holes out as zeros would take about 9 MiB.
  EXPECT_LT(copy.st_blocks * 512, 1 << 20);
  // Holes read as zeros, so the contents must be equal whatever the layout on disk.
  EXPECT_EQ(read_file(dir / "copy"), read_file(dir / "sparse"));
}

TEST(Files, WriteAtomicCreatesReplacesAndKeepsModes) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  files::write_atomic(target, "first", {.new_file_mode = 0600});
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  fs::permissions(target, fs::perms(0640));
  // The file exists now, so new_file_mode has no effect and the replacement takes over the 0640
  // set above.
  files::write_atomic(target, "second", {.new_file_mode = 0600});
  EXPECT_EQ(read_file(target), "second");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(entries_in(dir.path()), 1u) << "no temporary file is left behind";

  // A link is followed: its target is replaced and the link stays.
  fs::create_symlink(target, dir / "link.json");
  files::write_atomic(dir / "link.json", "third");
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(read_file(target), "third");
}

TEST(Files, WriteAtomicWithAModeSetsItWhateverTheFileHad) {
  TempDir dir;
  const fs::path target = dir / "token.json";
  // When both are given, mode wins over new_file_mode, even for a file that does not exist yet.
  files::write_atomic(target, "new", {.new_file_mode = 0666, .mode = 0640});
  EXPECT_EQ(mode_of(target), 0640u);
  // Wider, narrower and executable modes all end as 0600; 0400 is a file that its owner has no
  // permission to write.
  for (const unsigned before : {0644u, 0666u, 0400u, 0755u}) {
    fs::permissions(target, fs::perms(before));
    files::write_atomic(target, "again", {.mode = 0600});
    EXPECT_EQ(mode_of(target), 0600u) << std::oct << before;
    EXPECT_EQ(read_file(target), "again");
  }
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(Files, WriteAtomicFailureLeavesTheOldContent) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  // A folder cannot be replaced by a file; the write must fail and also clear away what it had
  // begun.
  EXPECT_THROW(files::write_atomic(dir / "folder", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  // A missing parent folder is an error; the write does not create it.
  EXPECT_THROW(files::write_atomic(dir / "missing" / "f", "x"), std::system_error);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(Files, WriteAtomicFollowsDanglingLinksAndKeepsThem) {
  TempDir dir;
  fs::create_directory(dir / "sub");
  // A relative target counts from the folder that holds the link, so the new file is
  // dir/real.json.
  fs::create_symlink("real.json", dir / "link.json");
  fs::create_symlink("b", dir / "a");  // a chain ending at a missing file in another folder
  fs::create_symlink("sub/c.json", dir / "b");
  fs::create_symlink(dir / "nowhere" / "x.json", dir / "into-missing-folder");
  fs::create_symlink("loop2", dir / "loop1");
  fs::create_symlink("loop1", dir / "loop2");

  files::write_atomic(dir / "link.json", "one", {.new_file_mode = 0640});
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(read_file(dir / "real.json"), "one");
  // Goes from "a" to "b" to "sub/c.json": the file is made in the other folder, and both links
  // stay links.
  files::write_atomic(dir / "a", "two");
  EXPECT_TRUE(fs::is_symlink(dir / "a"));
  EXPECT_TRUE(fs::is_symlink(dir / "b"));
  EXPECT_EQ(read_file(dir / "sub" / "c.json"), "two");

  try {
    // The link leads to a folder that does not exist; the write fails and does not make that
    // folder.
    files::write_atomic(dir / "into-missing-folder", "x");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  try {
    // Each of the two links points at the other, so following them has to end with an error and
    // not run on.
    files::write_atomic(dir / "loop1", "x");
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
  }
  EXPECT_TRUE(fs::is_symlink(dir / "into-missing-folder"));
  EXPECT_TRUE(fs::is_symlink(dir / "loop1"));
  // The folder, the six links and real.json make eight.
  EXPECT_EQ(entries_in(dir.path()), 8u) << "nothing else was created";
  EXPECT_EQ(entries_in(dir / "sub"), 1u);
}

// A write that may not replace: whatever stands at the name stays (a link included, a dangling one
// too, and nothing is made where it leads); only a free name is written.
TEST(Files, WriteAtomicAtThatMayNotReplaceLeavesWhatStandsAtTheName) {
  TempDir dir;
  write_file(dir / "file", "mine");
  fs::create_symlink(dir / "elsewhere", dir / "dangling");
  const files::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  files::AtomicWriteOptions keep;
  keep.replace = false;
  // A dangling link still occupies its name, so it counts as an existing file although its target
  // is missing.
  for (const char* name : {"file", "dangling"}) {
    try {
      files::write_atomic_at(folder.get(), name, "new", keep);
      ADD_FAILURE() << name;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::file_exists) << name;
    }
  }
  EXPECT_EQ(read_file(dir / "file"), "mine");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  files::write_atomic_at(folder.get(), "free", "new", keep);
  EXPECT_EQ(read_file(dir / "free"), "new");
  // The file, the link and the newly written "free"; the refused writes left no temporary file.
  EXPECT_EQ(entries_in(dir.path()), 3u);
}

// A pid that named a process a moment ago and names none now.
pid_t dead_pid() {
  const pid_t pid = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the buffers it
  // inherited from the test program.
  if (pid == 0) ::_exit(0);
  EXPECT_GT(pid, 0);
  // Until it is waited for, an ended child stays as a zombie and its pid still names a process.
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
  return pid;
}

TEST(Files, WriteAtomicRemovesOnlyTheTemporaryFilesOfGoneWriters) {
  TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  const std::string self = std::to_string(::getpid());
  // The form is a dot, the target's name, ".tmp.", the writer's pid and eight hex digits. The
  // names kept below each break one of the conditions for removal.
  const std::string stale = ".cfg.json.tmp." + dead + ".0123abcd";
  const std::vector<std::string> kept = {
      ".cfg.json.tmp." + self + ".0123abcd",    // a live writer
      ".cfg.json.tmp." + dead + ".fedcba98",    // locked: a writer whose pid we cannot see
      ".other.json.tmp." + dead + ".0123abcd",  // another file's
      ".cfg.json.tmp." + dead + ".0123abc",     // not the form
      "cfg.json.tmp." + dead + ".0123abcd",
  };
  write_file(dir / stale, "half");
  for (const std::string& name : kept)
    write_file(dir / name, "x");
  // An flock lock belongs to the open file, not to the process, so this one also stands against a
  // descriptor that write_atomic opens in the same process. It is held until the test ends.
  const files::UniqueFd held(::open((dir / kept[1]).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  // The cleaning up is part of an ordinary write to the same target.
  files::write_atomic(dir / "cfg.json", "data");
  EXPECT_EQ(read_file(dir / "cfg.json"), "data");
  EXPECT_FALSE(fs::exists(dir / stale));
  for (const std::string& name : kept)
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  // The five kept files and cfg.json itself.
  EXPECT_EQ(entries_in(dir.path()), kept.size() + 1);
}

TEST(Files, CopyWithMetadataKeepsBytesModeAndTimes) {
  TempDir dir;
  const fs::path from = dir / "src.sh";
  const fs::path to = dir / "copy.sh";
  write_file(from, std::string("#!/bin/sh\0\xff", 12));
  fs::permissions(from, fs::perms(0751));
  // Access time first, then modification time. The two differ, and their nanoseconds are uneven,
  // so swapped or rounded times would be noticed.
  const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
  // The copy goes over an existing file with more than the 12 bytes of the source, so old content
  // left at the end would show; its mode has to change as well.
  write_file(to, "an older and longer content");
  fs::permissions(to, fs::perms(0600));

  files::copy_with_metadata(from, to);
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);  // before reading the copy moves its access time
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
  EXPECT_EQ(read_file(to), std::string("#!/bin/sh\0\xff", 12));

  try {
    files::copy_with_metadata(dir / "missing", to);
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_NE(std::string(e.what()).find((dir / "missing").string()), std::string::npos);
  }
  // The destination's folder is not created for the copy.
  EXPECT_THROW(files::copy_with_metadata(from, dir / "no-dir" / "x"), std::system_error);
}

TEST(Files, IsRegularFileFollowsLinksAndTreatsAbsenceAsFalse) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "to-file");
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "loop", dir / "loop");
  // Errors on the way count as "no" and do not throw: a missing name, a link to itself, and a path
  // that goes on below a regular file.
  EXPECT_TRUE(files::is_regular_file(dir / "file"));
  EXPECT_TRUE(files::is_regular_file(dir / "to-file"));
  EXPECT_FALSE(files::is_regular_file(dir / "folder"));
  EXPECT_FALSE(files::is_regular_file(dir / "missing"));
  EXPECT_FALSE(files::is_regular_file(dir / "dangling"));
  EXPECT_FALSE(files::is_regular_file(dir / "loop"));
  EXPECT_FALSE(files::is_regular_file(dir / "file" / "below"));
}

TEST(Files, RealPathFollowsEveryLinkAndKeepsMissingParts) {
  TempDir dir;
  // The temporary folder may itself be reached through a link; the expected paths need its real
  // place.
  const fs::path r = fs::canonical(dir.path());
  fs::create_directories(r / "a" / "b");
  fs::create_symlink(r / "a" / "b", r / "to-b");
  fs::create_symlink("/elsewhere/x", r / "dangling");
  // ".." applies to where the link leads: to-b is a/b, its parent is a, and so the result is a/c.
  // Cancelling names in the text alone would give c directly under the root.
  EXPECT_EQ(files::real_path(r / "to-b" / ".." / "c"), r / "a" / "c");
  // A dangling link resolves to its target, whether or not that exists.
  EXPECT_EQ(files::real_path(r / "dangling"), fs::path("/elsewhere/x"));
  // A missing name is kept as a plain folder, so the ".." after it takes it away again.
  EXPECT_EQ(files::real_path(r / "missing" / ".." / "a" / "./b"), r / "a" / "b");
  fs::create_symlink("self", r / "self");
  EXPECT_THROW(files::real_path(r / "self"), std::system_error);
  // A relative path has no defined starting point here and is refused, as is a name holding a NUL,
  // at which system calls would cut the path.
  EXPECT_THROW(files::real_path("relative/x"), std::invalid_argument);
  EXPECT_THROW(files::real_path(r / std::string("a\0b", 3)), std::invalid_argument);

  // Compares whole names, not characters: "ab" begins with "a" but is not inside it. A folder
  // counts as within itself.
  EXPECT_TRUE(files::is_within(r / "a" / "b", r / "a"));
  EXPECT_TRUE(files::is_within(r / "a", r / "a"));
  EXPECT_FALSE(files::is_within(r / "ab", r / "a"));
  EXPECT_FALSE(files::is_within(r, r / "a"));
}

// A root with links that lead out, links that stay in, and a regular file; every escape form
// must resolve outside, every inside form to its real place.
class RealPathContainment : public ::testing::Test {
 protected:
  // Relative targets count from the folder of the link: "l1" leads to "l2" and on to the file
  // outside, while "sub/up" leads back to the root.
  RealPathContainment() {
    fs::create_directories(root_ / "sub");
    fs::create_directories(base_ / "outside");
    write_file(base_ / "outside" / "secret.txt", "s");
    write_file(root_ / "file.txt", "f");
    fs::create_symlink("../outside", root_ / "link_out");
    fs::create_symlink("l2", root_ / "l1");
    fs::create_symlink("../outside/secret.txt", root_ / "l2");
    fs::create_symlink(base_ / "outside", root_ / "abs_out");
    fs::create_symlink("../outside/new.txt", root_ / "dangle_out");
    fs::create_symlink("sub/new.txt", root_ / "dangle_in");
    fs::create_symlink("sub", root_ / "in_link");
    fs::create_symlink("in_link", root_ / "chain_in");
    fs::create_symlink("..", root_ / "sub" / "up");
  }

  // `p` resolved: relative forms start at the root.
  fs::path resolve(const std::string& p) const {
    return files::real_path(fs::path(p).is_absolute() ? fs::path(p) : root_ / p);
  }

  TempDir temp_;
  // Members are initialized in the order of declaration, and each of these two uses the one before
  // it, so the order must stay. The base is canonical so that it can be compared with resolved
  // paths.
  const fs::path base_ = fs::canonical(temp_.path());
  const fs::path root_ = base_ / "root";
};

TEST_F(RealPathContainment, EscapeFormsResolveOutsideTheRoot) {
  // For example, chain_in/up/../outside/secret.txt: chain_in leads through in_link to sub, up goes
  // back to the root, ".." climbs to the base, and from there the path reaches the file outside.
  const std::vector<std::string> escapes = {
      "missing/../link_out/secret.txt",        // a link after a missing name
      "file.txt/x/../../link_out/secret.txt",  // after a name below a file
      "missing/../l1",                         // a link to a link, after a missing name
      "missing/x/y/../../../l1/",              // a ".." chain and a trailing slash
      "l1",
      "link_out/",
      "link_out/secret.txt",
      "abs_out/secret.txt",  // an absolute target
      "dangle_out",          // dangling, pointing out
      "missing/../dangle_out",
      "../outside/secret.txt",
      "sub/../../outside",
      "a/b/../../../outside/secret.txt",
      "sub/up/../outside",                  // ".." after a link back to the root
      "in_link/../../outside",              // ".." applies to the link's target
      "chain_in/up/../outside/secret.txt",  // through a link to a link
      "/etc/passwd",
      (base_ / "outside" / "secret.txt").string(),
      (root_ / "missing" / ".." / "link_out").string(),
  };
  for (const std::string& p : escapes) {
    const fs::path resolved = resolve(p);
    EXPECT_FALSE(files::is_within(resolved, root_)) << p << " resolved to " << resolved;
  }
  // Being outside is not enough; this pins the exact place. "missing/.." cancels out, then l1 and
  // l2 are followed.
  EXPECT_EQ(resolve("missing/../l1"), base_ / "outside" / "secret.txt");
}

TEST_F(RealPathContainment, InsideFormsResolveToTheirRealPlace) {
  // Paths are compared name by name, so a trailing slash must leave no empty last name: "new/dir/"
  // equals new/dir. Names that do not exist yet are kept below the resolved part.
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"in_link/new.txt", root_ / "sub" / "new.txt"},
      {"chain_in/", root_ / "sub"},  // a link to a link, trailing slash
      {"dangle_in", root_ / "sub" / "new.txt"},
      {"missing/../dangle_in", root_ / "sub" / "new.txt"},
      {"sub/up/file.txt", root_ / "file.txt"},
      {"missing/../file.txt", root_ / "file.txt"},
      {"in_link/..", root_},
      {"new/dir/", root_ / "new" / "dir"},
      {"./sub//./x", root_ / "sub" / "x"},
  };
  for (const auto& [p, expected] : cases) {
    EXPECT_EQ(resolve(p), expected) << p;
  }
}

TEST(Files, HomeAndUserExpansion) {
  ScopedEnv env;
  env.set("HOME", "/home/tester/");
  // home_directory gives HOME as it stands, with its slash; expand_user drops the slash so that no
  // double one appears before the rest.
  EXPECT_EQ(files::home_directory(), fs::path("/home/tester/"));
  EXPECT_EQ(files::expand_user("~"), "/home/tester");
  EXPECT_EQ(files::expand_user("~/a/b"), "/home/tester/a/b");
  // A "~" is expanded at the very start of the path and nowhere else.
  EXPECT_EQ(files::expand_user("a/~/b"), "a/~/b");
  // "~name" takes that user's home folder, not HOME; an unknown user leaves the text unchanged.
  EXPECT_EQ(files::expand_user("~root/x"), "/root/x");
  EXPECT_EQ(files::expand_user("~no-such-user-here/x"), "~no-such-user-here/x");
  // With "/" as home, "~/x" must not become "//x", and "~" alone must not become empty when the
  // trailing slash is dropped.
  env.set("HOME", "/");
  EXPECT_EQ(files::expand_user("~/x"), "/x");
  EXPECT_EQ(files::expand_user("~"), "/");
}

TEST(Files, VariableExpansion) {
  ScopedEnv env;
  env.set("FILES_TEST_A", "alpha");
  env.set("FILES_TEST_B", "$FILES_TEST_A");
  env.unset("FILES_TEST_UNSET");
  // Without braces the name runs as far as it can, so $FILES_TEST_Ax asks for an unset variable
  // and stays; the braces end the name before the x.
  EXPECT_EQ(files::expand_vars("$FILES_TEST_A/${FILES_TEST_A}x/$FILES_TEST_Ax"),
            "alpha/alphax/$FILES_TEST_Ax");
  EXPECT_EQ(files::expand_vars("$FILES_TEST_B"), "$FILES_TEST_A") << "not scanned again";
  // Unlike in a shell, an unset variable is left as written and not replaced by nothing;
  // incomplete forms also stay as they are.
  EXPECT_EQ(files::expand_vars("$FILES_TEST_UNSET ${FILES_TEST_UNSET} ${} $ $- ${open"),
            "$FILES_TEST_UNSET ${FILES_TEST_UNSET} ${} $ $- ${open");
}

}  // namespace
