/*
 * Pins the shell allow lists by exact size, by entries at chosen places and by the first pattern
 * that admits a sample command. The arrays and the index from find_allowed_shell_pattern start at
 * 0, while the tables and failure messages count from 1, so the tests convert between the two.
 * Adding, removing or moving an entry shifts the numbers after it, and the expected values have to
 * follow.
 */
#include "vilmep/ai/tools/shell_allow_lists.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/text/regex.hpp"

namespace vilmep::ai::tools {
namespace {

TEST(ShellAllowLists, NamesKeepTheirOrderCapitalsAndDuplicates) {
  EXPECT_EQ(SHELL_TIMEOUT, std::chrono::seconds(300));
  // A wrong size has to stop the test here, because the lookups below index without a bounds
  // check.
  ASSERT_EQ(ALLOWED_SHELL_COMMANDS.size(), 64u);
  const std::set<std::string_view> distinct(ALLOWED_SHELL_COMMANDS.begin(),
                                            ALLOWED_SHELL_COMMANDS.end());
  // The two repeats are among the samples below: stat stands at 15 and 26, dir at 17 and 41, so 64
  // - 2 = 62.
  EXPECT_EQ(distinct.size(), 62u);
  // Positions as counted from 1.
  const std::pair<std::size_t, std::string_view> samples[] = {
      {1, "grep"},     {10, "sed"}, {15, "stat"},          {17, "dir"}, {26, "stat"},
      {28, "env"},     {39, "rg"},  {40, "Get-ChildItem"}, {41, "dir"}, {56, "$PSVersionTable"},
      {57, "findstr"}, {64, "time"}};
  for (const auto& [position, name] : samples)
    EXPECT_EQ(ALLOWED_SHELL_COMMANDS[position - 1], name) << position;
}

TEST(ShellAllowLists, PatternsAreComposedFromTheirBlocksAndAllCompile) {
  ASSERT_EQ(ALLOWED_SHELL_PATTERNS.size(), 120u);
  // The lookahead refuses a leading - or @, so neither an option nor @opts.c can stand as a path;
  // the backslash and colon admit C:\src\a.py.
  EXPECT_EQ(SAFE_PATH, R"((?![-@])[A-Za-z0-9_./\\:,-]+)");
  EXPECT_EQ(PYTHON_EXECUTABLE, R"((?:python(?:\d+(?:\.\d+)*)?|py)(?:\.exe)?)");
  EXPECT_EQ(std::string(JAVASCRIPT_SOURCE), std::string(SAFE_PATH) + R"(\.(?:c?js|jsx|mjs))");
  // Index 22 is pattern 23 in the table below. The closing + asks for at least one source after
  // --check.
  EXPECT_EQ(std::string(ALLOWED_SHELL_PATTERNS[22]),
            R"(^\s*node(?:\.exe)?\s+--check(?:\s+)" + std::string(JAVASCRIPT_SOURCE) + ")+$");
  EXPECT_EQ(std::string(ALLOWED_SHELL_PATTERNS[119]),
            R"(^git\s+)" + std::string(SAFE_GLOBALS) +
                R"(config\s+(--list|--get|--show-origin|--local|--worktree)\b)");
  EXPECT_EQ(ALLOWED_SHELL_PATTERNS[84], R"(^\s*\bjulia(?:\.exe)?\b.*\b-e\s+[\'"].*Pkg\.test\()");
  // This pattern also matches pg_prove.exe t, but pattern 86 does so earlier and the lookup
  // reports the first.
  EXPECT_EQ(ALLOWED_SHELL_PATTERNS[110], R"(^\s*\bpg_prove\b)");
  for (std::size_t i = 0; i < ALLOWED_SHELL_PATTERNS.size(); ++i)
    EXPECT_NO_THROW(text::Regex(ALLOWED_SHELL_PATTERNS[i], text::Regex::kCaseless)) << i + 1;
}

TEST(ShellAllowLists, TheFirstPatternThatAdmitsEachCommand) {
  // Pattern numbers as counted from 1; 0 when no pattern admits the command.
  const std::pair<std::string, std::size_t> cases[] = {
      {"python -m py_compile a.py b/c.py", 1},
      {R"(py -m py_compile C:\src\a.py)", 1},
      {"python -m py_compile -q a.py", 0},
      {"python3.12 -m pytest -k x", 5},
      {"PYTEST -x", 2},
      {"tsc --noEmit", 24},
      {"node --check", 0},
      {"node --check a.js", 23},
      {"cargo check", 33},
      {"cargo check --release", 33},
      {"cargo checkout", 0},
      {"gcc -fsyntax-only a.c", 35},
      {"gcc -fsyntax-only @opts.c", 0},
      {"hadolint Dockerfile", 90},
      {"hadolint Dockerfile extra", 0},
      {"ocamlc -i a.ml b.ml", 0},
      {"git -C repo --no-pager log -5", 113},
      {"GIT -C repo STATUS", 113},
      {"git -c core.pager=x log", 0},
      {"git push", 0},
      {"git fetch origin", 0},
      {"git config user.name X", 0},
      {" git status", 0},
      {"git fetch --dry-run", 118},
      {"git config --get user.name", 120},
      {"git cat-file -p HEAD", 114},
      {"git shortlog -s", 115},
      {"git ls-remote", 117},
      {"git verify-tag v1", 119},
      {"pytest.exe", 2},
      {"npm.cmd run test", 13},
      {"gradlew.bat test", 28},
      {"make test", 77},
      {"make", 0},
      {"psql -f a.sql", 0},
      {"psql x-f a.sql", 87},
      {"julia -e 'using Pkg; Pkg.test()'", 84},
      {"tflint", 89},
      {"tflint --init", 0},
      {"zig test", 109},
      {"Invoke-Pester", 112},
      {"pg_prove.exe t", 86},
  };
  for (const auto& [command, expected] : cases) {
    const std::optional<std::size_t> found = find_allowed_shell_pattern(command);
    // The shift by one keeps 0 free for no match: a hit at index 0 becomes 1.
    EXPECT_EQ(found ? *found + 1 : 0, expected) << command;
  }
}

}  // namespace
}  // namespace vilmep::ai::tools
