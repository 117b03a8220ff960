// The programs this process starts itself: found only in PATH folders no untrusted code can
// write, whatever a shell would find first; the entries passed over are named with why.
#include "base/process/program_table.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/process/process.hpp"

#include "tests/support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using vilmep::testing::ScopedCwd;
using vilmep::testing::ScopedEnv;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;

void plant(const fs::path& path, fs::perms perms = fs::perms::owner_all) {
  write_file(path, "#!/bin/sh\necho planted\n");
  fs::permissions(path, perms);
}

// A temporary folder with one PATH entry for each way a folder can be unfit, and one fit one.
class ProgramTableTest : public ::testing::Test {
 protected:
  ProgramTableTest() {
    for (const char* folder : {"project/.venv/bin", "project/node_modules/.bin", "cache/bin",
                               "open/bin", "sticky/bin", "trusted/bin", "other/bin"}) {
      plant(dir_ / folder / "git");
    }
    fs::permissions(dir_ / "open", fs::perms::all);
    fs::permissions(dir_ / "sticky", fs::perms::all | fs::perms::sticky_bit);
    fs::create_symlink(dir_ / "project/.venv/bin", dir_ / "venv-link");
    // Another user's folder: only root can make one.
    other_user_ = ::geteuid() == 0 && ::chown((dir_ / "other").c_str(), 65534, 65534) == 0;
  }

  std::string at(const char* folder) const { return (dir_ / folder).string(); }

  process::ProgramTable table() const {
    const std::string path = at("project/.venv/bin") + ":" + at("project/node_modules/.bin") +
                             ":rel/bin::" + at("cache/bin") + ":" + at("venv-link") +
                             "/:" + at("open/bin") + ":" + at("other/bin") + ":" +
                             at("trusted/bin") + ":" + at("sticky/bin") + ":" + at("trusted/bin") +
                             ":";
    return process::ProgramTable({.path = path, .writable_folders = {at("project"), at("cache")}});
  }

  TempDir dir_;
  bool other_user_ = false;
};

TEST_F(ProgramTableTest, PassesOverEveryEntryUntrustedCodeCouldWrite) {
  const process::ProgramTable t = table();
  std::vector<std::pair<std::string, std::string>> expected = {
      {at("project/.venv/bin"), "lies in " + at("project") + ", which confined commands may write"},
      {at("project/node_modules/.bin"),
       "lies in " + at("project") + ", which confined commands may write"},
      {"rel/bin", "is not an absolute path"},
      {"", "is empty, which means the current folder"},
      {at("cache/bin"), "lies in " + at("cache") + ", which confined commands may write"},
      {at("venv-link") + "/", "lies in " + at("project") + ", which confined commands may write"},
      {at("open/bin"), at("open") + " may be written by other users"},
  };
  if (other_user_) expected.emplace_back(at("other/bin"), at("other") + " belongs to another user");
  std::vector<std::pair<std::string, std::string>> passed_over;
  for (const process::PassedOverEntry& e : t.passed_over())
    passed_over.emplace_back(e.entry, e.reason);
  EXPECT_EQ(passed_over, expected);
  const std::string trusted = at("trusted/bin") + ":" + at("sticky/bin");
  EXPECT_EQ(t.trusted_path(), other_user_ ? trusted : at("other/bin") + ":" + trusted);
}

TEST_F(ProgramTableTest, FindsOnlyTrustedProgramsByTheirRealPath) {
  plant(dir_ / "trusted/bin/open-file", fs::perms::all);
  plant(dir_ / "trusted/bin/no-exec", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(dir_ / "project/.venv/bin/git", dir_ / "trusted/bin/link-out");
  fs::create_symlink(dir_ / "trusted/bin/git", dir_ / "project/git-link");
  fs::create_symlink(dir_ / "project/git-link", dir_ / "trusted/bin/link-through");
  plant(dir_ / "sticky/bin/only-sticky");
  process::ProgramTable t = table();
  const struct {
    std::string word;
    std::optional<std::string> found;
  } cases[] = {
      {"git", at(other_user_ ? "trusted/bin/git" : "other/bin/git")},
      {"only-sticky", at("sticky/bin/only-sticky")},
      {"open-file", std::nullopt},     // anyone may rewrite it
      {"no-exec", std::nullopt},       // not executable
      {"link-out", std::nullopt},      // ends in the project
      {"link-through", std::nullopt},  // passes through the project on the way
      {"vilmep-no-such-program", std::nullopt},
      {"", std::nullopt},
      {at("trusted/bin/git"), at("trusted/bin/git")},  // an absolute path, judged the same
      {at("project/.venv/bin/git"), std::nullopt},
      {"trusted/bin/git", std::nullopt},  // a relative path
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.find(c.word), c.found) << c.word;
  EXPECT_EQ(t.untrusted_reason(dir_ / "trusted/bin/link-out"),
            "lies in " + at("project") + ", which confined commands may write");
  EXPECT_EQ(t.untrusted_reason(dir_ / "trusted/bin/missing"), "does not exist");
}

TEST_F(ProgramTableTest, AFoundProgramIsRememberedNotLookedUpAgain) {
  process::ProgramTable t({.path = at("trusted/bin"), .writable_folders = {}});
  ASSERT_EQ(t.find("git"), at("trusted/bin/git"));
  fs::remove(dir_ / "trusted/bin/git");
  plant(dir_ / "sticky/bin/git");
  EXPECT_EQ(t.find("git"), at("trusted/bin/git"));
}

// A bare name given to process::run is never looked up in PATH as a shell does: a program that
// only an untrusted entry holds does not start, though the shell starts it.
TEST_F(ProgramTableTest, ChildrenStartOnlyTrustedPrograms) {
  plant(dir_ / "project/bin/vilmep-planted-tool");
  ScopedCwd cwd(dir_ / "project");
  ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin:bin:");
  const process::Result shell =
      process::run({.argv = {"/bin/sh", "-c", "vilmep-planted-tool"}, .cwd = at("project")});
  EXPECT_EQ(shell.out, "planted\n");
  try {
    process::run({.argv = {"vilmep-planted-tool"}, .cwd = at("project")});
    ADD_FAILURE() << "the planted program started";
  } catch (const process::SpawnError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_EQ(process::run({.argv = {"sh", "-c", "echo trusted"}}).out, "trusted\n");
}

}  // namespace
