#include "base/files/files.hpp"

#include <filesystem>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using vilmep::testing::read_file;
using vilmep::testing::ScopedEnv;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t entries_in(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(Files, ReadFileReadsBytesAndNamesThePathOnFailure) {
  TempDir dir;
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
    files::read_file(dir.path());
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
  }
}

TEST(Files, WriteAtomicCreatesReplacesAndKeepsModes) {
  TempDir dir;
  const fs::path target = dir / "settings.json";
  files::write_atomic(target, "first", {.new_file_mode = 0600});
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  fs::permissions(target, fs::perms(0640));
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

TEST(Files, WriteAtomicFailureLeavesTheOldContent) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  EXPECT_THROW(files::write_atomic(dir / "folder", "x"), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_THROW(files::write_atomic(dir / "missing" / "f", "x"), std::system_error);
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(Files, CopyWithMetadataKeepsBytesModeAndTimes) {
  TempDir dir;
  const fs::path from = dir / "src.sh";
  const fs::path to = dir / "copy.sh";
  write_file(from, std::string("#!/bin/sh\0\xff", 12));
  fs::permissions(from, fs::perms(0751));
  const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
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
  EXPECT_THROW(files::copy_with_metadata(from, dir / "no-dir" / "x"), std::system_error);
}

TEST(Files, IsRegularFileFollowsLinksAndTreatsAbsenceAsFalse) {
  TempDir dir;
  write_file(dir / "file", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "file", dir / "to-file");
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "loop", dir / "loop");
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
  const fs::path r = fs::canonical(dir.path());
  fs::create_directories(r / "a" / "b");
  fs::create_symlink(r / "a" / "b", r / "to-b");
  fs::create_symlink("/elsewhere/x", r / "dangling");
  EXPECT_EQ(files::real_path(r / "to-b" / ".." / "c"), r / "a" / "c");
  EXPECT_EQ(files::real_path(r / "dangling"), fs::path("/elsewhere/x"));
  EXPECT_EQ(files::real_path(r / "missing" / ".." / "a" / "./b"), r / "a" / "b");
  fs::create_symlink("self", r / "self");
  EXPECT_THROW(files::real_path(r / "self"), std::system_error);

  EXPECT_TRUE(files::is_within(r / "a" / "b", r / "a"));
  EXPECT_TRUE(files::is_within(r / "a", r / "a"));
  EXPECT_FALSE(files::is_within(r / "ab", r / "a"));
  EXPECT_FALSE(files::is_within(r, r / "a"));
}

TEST(Files, HomeAndUserExpansion) {
  ScopedEnv env;
  env.set("HOME", "/home/tester/");
  EXPECT_EQ(files::home_directory(), fs::path("/home/tester/"));
  EXPECT_EQ(files::expand_user("~"), "/home/tester");
  EXPECT_EQ(files::expand_user("~/a/b"), "/home/tester/a/b");
  EXPECT_EQ(files::expand_user("a/~/b"), "a/~/b");
  EXPECT_EQ(files::expand_user("~root/x"), "/root/x");
  EXPECT_EQ(files::expand_user("~no-such-user-here/x"), "~no-such-user-here/x");
  env.set("HOME", "/");
  EXPECT_EQ(files::expand_user("~/x"), "/x");
  EXPECT_EQ(files::expand_user("~"), "/");
}

TEST(Files, VariableExpansion) {
  ScopedEnv env;
  env.set("FILES_TEST_A", "alpha");
  env.set("FILES_TEST_B", "$FILES_TEST_A");
  env.unset("FILES_TEST_UNSET");
  EXPECT_EQ(files::expand_vars("$FILES_TEST_A/${FILES_TEST_A}x/$FILES_TEST_Ax"),
            "alpha/alphax/$FILES_TEST_Ax");
  EXPECT_EQ(files::expand_vars("$FILES_TEST_B"), "$FILES_TEST_A") << "not scanned again";
  EXPECT_EQ(files::expand_vars("$FILES_TEST_UNSET ${FILES_TEST_UNSET} ${} $ $- ${open"),
            "$FILES_TEST_UNSET ${FILES_TEST_UNSET} ${} $ $- ${open");
}

}  // namespace
