// Path pattern filters: the normalised form of paths, single-path tests, the order-keeping
// filters, the check of a selection against the project list and the goal's lists.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/index/codebase.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/session_fixture.hpp"

namespace vilmep {
namespace {

using Paths = std::vector<std::string>;

// Backslashes count as separators, and "." segments and repeated slashes go, but ".." stays:
// "a/../b" is not folded to "b". A trailing slash survives because it marks a folder, and exactly
// two leading slashes survive, so "//x//y/" gives "//x/y/". Empty text becomes ".".
TEST(CodebaseFilters, NormalizesPathsForMatching) {
  const struct {
    const char* path;
    const char* normal;
  } cases[] = {
      {"src\\app\\", "src/app/"}, {"./src//main.py", "src/main.py"},
      {"docs/", "docs/"},         {"build\\", "build/"},
      {"build", "build"},         {"", "."},
      {"a/./b/", "a/b/"},         {"../x", "../x"},
      {"a/../b", "a/../b"},       {"//x//y/", "//x/y/"},
      {"/abs/p", "/abs/p"},       {"./", "./"},
      {"a\\b.py", "a/b.py"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_pattern_path(c.path), c.normal) << c.path;
  }
}

// The trailing slash alone tells a folder from a file: "build/" matches the pattern "build/" and
// "build" does not. A later "!" line takes back an earlier match, and a list that is empty or
// holds only comments and blanks matches nothing.
TEST(CodebaseFilters, MatchesOnePathAgainstPatterns) {
  const struct {
    const char* path;
    Patterns patterns;
    bool matched;
  } cases[] = {
      {"src/app/main.py", {"src/"}, true},
      {"tests/test_main.py", {"src/"}, false},
      {"src\\app\\main.py", {"src/app/*.py"}, true},
      {"build/", {"build/"}, true},
      {"build\\", {"build/"}, true},
      {"build", {"build/"}, false},
      {"deep/x/run.log", {"*.log"}, true},
      {"keep.log", {"*.log", "!keep.log"}, false},
      {"anything/at/all", {"**"}, true},
      {"a.py", {}, false},
      {"a.py", {"# only a comment", ""}, false},
  };
  for (const auto& c : cases) {
    // All four entry points must agree on each row. should_include and should_ignore give the same
    // answer; what a match means is up to the caller.
    EXPECT_EQ(match_file_pattern(c.path, c.patterns), c.matched) << c.path;
    EXPECT_EQ(should_include(c.path, c.patterns), c.matched) << c.path;
    EXPECT_EQ(should_ignore(c.path, c.patterns), c.matched) << c.path;
    EXPECT_EQ(matches_compiled_pattern(c.path, compile_file_patterns(c.patterns)), c.matched)
        << c.path;
  }
}

TEST(CodebaseFilters, FiltersKeepInputOrderAndDuplicates) {
  const Paths paths = {"src/app/main.py", "tests/test_main.py", "src/app/run.log",
                       "src/app/main.py"};
  // An absent list differs from an empty one. This unset optional lets the calls below pass ignore
  // patterns with no include list.
  const std::optional<Patterns> none;
  EXPECT_EQ(filter_file_patterns(paths), paths);
  EXPECT_EQ(filter_file_patterns(paths, Patterns{"src/"}),
            (Paths{"src/app/main.py", "src/app/run.log", "src/app/main.py"}));
  EXPECT_EQ(filter_file_patterns(paths, Patterns{"src/"}, Patterns{"*.log"}),
            (Paths{"src/app/main.py", "src/app/main.py"}));
  EXPECT_EQ(filter_file_patterns(paths, none, Patterns{"*.log"}),
            (Paths{"src/app/main.py", "tests/test_main.py", "src/app/main.py"}));
  // An empty include list keeps nothing, while an empty ignore list drops nothing.
  EXPECT_EQ(filter_file_patterns(paths, Patterns{}), Paths{});
  EXPECT_EQ(filter_file_patterns(paths, none, Patterns{}), paths);
  // The kept entries are the input texts, not their normalised forms.
  EXPECT_EQ(filter_file_patterns({"./src\\a.py"}, Patterns{"src/"}), Paths{"./src\\a.py"});
}

TEST(CodebaseFilters, FocusSelectionsDefaultsToEverything) {
  const Paths paths = {"b.py", "a.log", "b.py"};
  EXPECT_EQ(focus_selections(paths), paths);
  EXPECT_EQ(focus_selections(paths, Patterns{}), Paths{});
  EXPECT_EQ(focus_selections(paths, std::nullopt, Patterns{"*.log"}), (Paths{"b.py", "b.py"}));
  // The empty ignore list leaves the focused "a.log" in; compare the empty focus list above, which
  // selects nothing.
  EXPECT_EQ(focus_selections(paths, Patterns{"*.log"}, Patterns{}), Paths{"a.log"});
}

// Entries are compared as exact text, without normalising: "./src/main.py" and "src\\main.py" are
// dropped although both normalise to the listed path. Duplicates pass through.
TEST(CodebaseFilters, RemoveInvalidFilesKeepsExactProjectPaths) {
  EXPECT_EQ(remove_invalid_files({"a", "x", "a"}, {"a", "b"}), (Paths{"a", "a"}));
  EXPECT_EQ(remove_invalid_files({"./src/main.py", "src\\main.py", "src/main.py"}, {"src/main.py"}),
            Paths{"src/main.py"});
}

TEST(CodebaseFilters, DedupeKeepsFirstOccurrences) {
  EXPECT_EQ(dedupe_preserve_order({"a", "b", "a", "c", "b"}), (Paths{"a", "b", "c"}));
  EXPECT_EQ(dedupe_preserve_order({}), Paths{});
}

TEST(CodebaseFilters, FilterSelectionsUsesTheProjectListAndTheGoalLists) {
  testing::SessionFixture session(".");
  session.store.project.project_files = {"src/a.py", "src/b.log", "docs/c.md", "src/d.py"};
  // A reference into the session's store, so each assignment below changes what the next
  // filter_selections call reads.
  UserLists& lists = session.store.workflow.issue->user_lists;
  const Paths selections = {"src/a.py", "missing.py", "docs/c.md", "src/a.py", "src/b.log"};

  // "missing.py" falls to the project list and the second "src/a.py" to deduplication. The result
  // follows the order of the selections, not that of the project list, which has "src/b.log"
  // before "docs/c.md".
  lists = {.focus = {"**"}, .ignore = {}};
  EXPECT_EQ(filter_selections(selections), (Paths{"src/a.py", "docs/c.md", "src/b.log"}));
  // Focus removes "docs/c.md", then the ignore list removes "src/b.log", which focus alone would
  // keep.
  lists = {.focus = {"src/"}, .ignore = {"*.log"}};
  EXPECT_EQ(filter_selections(selections), Paths{"src/a.py"});
  lists = {.focus = {}, .ignore = {}};
  EXPECT_EQ(filter_selections(selections), Paths{});
}

// Without a session fixture there is no project list to check against, which is an error and not
// an empty result.
TEST(CodebaseFilters, FilterSelectionsNeedsTheSession) {
  EXPECT_THROW((void)filter_selections({"a"}), std::runtime_error);
}

}  // namespace
}  // namespace vilmep
