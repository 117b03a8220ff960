#include "base/process/program_lookup.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_files.hpp"

namespace {

namespace fs = std::filesystem;
using vilmep::testing::ScopedEnv;
using vilmep::testing::TempDir;
using vilmep::testing::write_file;

TEST(ProgramLookup, FindsWhatTheShellWouldStart) {
  TempDir dir;
  write_file(dir / "bin/tool", "#!/bin/sh\n");
  fs::permissions(dir / "bin/tool", fs::perms::owner_all);
  write_file(dir / "bin/plain", "not executable\n");
  fs::create_directories(dir / "bin/folder");
  fs::permissions(dir / "bin/folder", fs::perms::owner_all);
  write_file(dir / "here/local", "#!/bin/sh\n");
  fs::permissions(dir / "here/local", fs::perms::owner_all);
  ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin:bin:");
  struct Case {
    std::string word;
    bool found;
  };
  const std::vector<Case> cases = {
      {"sh", true},          // in a PATH folder
      {"tool", true},        // in a PATH folder relative to the working folder
      {"plain", false},      // not executable
      {"folder", false},     // not a file
      {"local", false},      // only in a folder PATH does not name
      {"here/local", true},  // a path, from the working folder
      {"./bin/tool", true}, {"./bin/plain", false}, {"vilmep-no-such-program", false}, {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process::is_runnable_program(c.word, dir.path()), c.found) << c.word;
  }
  // An empty PATH entry is the working folder.
  env.set("PATH", "/usr/bin::/bin");
  EXPECT_FALSE(process::is_runnable_program("local", dir.path()));
  EXPECT_TRUE(process::is_runnable_program("local", dir / "here"));
}

}  // namespace
