// Where git finds a work tree's other ignore rules, in a real repository: core.excludesFile and
// core.ignorecase are read as `git config --path --get` and `git config --bool --get` read them,
// whatever form the settings take.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/git/ignore_sources.hpp"
#include "base/process/process.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

// What `git config <type> --get <key>` answers in `folder`: its first line; none when it fails.
std::optional<std::string> git_reads(const fs::path& folder, const std::string& type,
                                     const std::string& key) {
  const process::Result result =
      process::run({.argv = {"git", "-C", folder.string(), "config", type, "--get", key}});
  if (result.returncode != 0) return std::nullopt;
  return result.out.substr(0, result.out.find('\n'));
}

TEST(IgnoreSources, ReadsTheSettingsAsGitsOwnTypedLookUpsDo) {
  struct Case {
    std::string name;
    std::string lines;  // added to the repository's configuration under [core]
  };
  const std::vector<Case> cases = {
      {"neither set", ""},
      {"plain values", "\texcludesFile = rules.txt\n\tignorecase = true\n"},
      {"a key without a value", "\tignoreCase\n\texcludesfile\n"},
      {"empty values", "\tignorecase =\n\texcludesfile = \"\"\n"},
      {"the last of several values", "\tignorecase = yes\n\tignorecase = off\n"
                                     "\texcludesfile = first.txt\n\texcludesfile = last.txt\n"},
      {"a value holding a line feed", "\texcludesfile = \"two\\nlines\"\n\tignorecase = ON\n"},
      {"a path git expands", "\texcludesfile = ~/rules.txt\n\tignorecase = 2k\n"},
      {"a path below git's own prefix", "\texcludesfile = %(prefix)/rules.txt\n"},
      {"a hexadecimal number", "\tignorecase = 0x10\n"},
      {"zero", "\tignorecase = 0\n"},
      {"a negative number", "\tignorecase = -1\n"},
      {"a number beyond an int", "\tignorecase = 3g\n"},
      {"a number with blanks", "\tignorecase = \" 1\"\n"},
      {"a number with a trailing blank", "\tignorecase = \"1 \"\n"},
      {"a word git refuses", "\tignorecase = maybe\n"},
  };
  GitSandbox sandbox;
  TempDir dir;
  sandbox.init(dir.path());
  const std::string config = read_file(dir / ".git/config");
  bool some_case_folds = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / ".git/config", config + "[core]\n" + c.lines);
    const git::IgnoreSources found = git::ignore_sources(dir.path());

    const std::optional<std::string> folds = git_reads(dir.path(), "--bool", "core.ignorecase");
    EXPECT_EQ(found.ignore_case, folds == "true");
    some_case_folds = some_case_folds || found.ignore_case;
    const std::optional<std::string> excludes =
        git_reads(dir.path(), "--path", "core.excludesFile");
    if (excludes && !excludes->empty()) {
      EXPECT_EQ(found.excludes_file, dir / *excludes);
    } else {
      EXPECT_EQ(found.excludes_file, git::ignore_sources(fs::path("/")).excludes_file);
    }
  }
  EXPECT_TRUE(some_case_folds);
}

}  // namespace
}  // namespace vilmep::testing
