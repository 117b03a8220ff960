// The matcher's rules, case by case: line reading, negation, anchoring, directory patterns,
// "**", element wildcards, bracket sets and escapes. The git comparison is in
// gitignore_oracle_test.cpp.
#include "base/gitignore/gitignore.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Each row builds one matcher from `lines` and asks it about every path of the row. A path that
// ends in a slash stands for a folder: under "build/" the path "build/" is excluded and "build" is
// not, though the two differ by nothing but that slash. `what` is used only to label a failure.
struct Case {
  const char* what;
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, bool>> paths;  // path, excluded
};

// The table is a static local, built on the first call, so the returned reference stays valid for
// the loop that walks it.
const std::vector<Case>& cases() {
  static const std::vector<Case> kCases = {
      {"a name matches at any depth, and what lies below",
       {"*.log"},
       {{"a.log", true},
        {"x/y/a.log", true},
        {"a.log/", true},
        {"a.log/inner.txt", true},
        {"a.logx", false},
        {"log", false}}},
      {"comments and blank lines do nothing",
       {"# a.log", "", "   ", "\t", "b.log"},
       {{"a.log", false}, {"# a.log", false}, {"b.log", true}}},
      {"an escaped hash is a name", {"\\#a"}, {{"#a", true}, {"a", false}}},
      {"the last matching line decides",
       {"*.log", "!keep.log"},
       {{"keep.log", false}, {"a.log", true}, {"d/keep.log", false}}},
      {"a negation before the pattern it would undo has no effect",
       {"!keep.log", "*.log"},
       {{"keep.log", true}}},
      {"an escaped exclamation mark is a name", {"\\!x"}, {{"!x", true}, {"x", false}}},
      {"a trailing slash matches directories only",
       {"build/"},
       {{"build/", true},
        {"build", false},
        {"a/build/", true},
        {"build/x.o", true},
        {"a/build/x/y", true},
        {"builds/", false}}},
      {"a leading slash anchors to the root",
       {"/build"},
       {{"build", true}, {"build/x", true}, {"a/build", false}}},
      {"an inner slash anchors to the root",
       {"a/b"},
       {{"a/b", true}, {"a/b/c", true}, {"x/a/b", false}}},
      {"an inner and a trailing slash",
       {"a/b/"},
       {{"a/b/", true}, {"a/b", false}, {"a/b/c", true}}},
      {"leading ** spans any folders", {"**/foo"}, {{"foo", true}, {"a/b/foo", true}}},
      {"inner ** spans zero or more folders",
       {"a/**/b"},
       {{"a/b", true}, {"a/x/b", true}, {"a/x/y/b", true}, {"ab", false}, {"x/a/b", false}}},
      {"inner ** before a wildcard element",
       {"foo/**/*.c"},
       {{"foo/a.c", true}, {"foo/x/y/a.c", true}, {"bar/a.c", false}}},
      {"trailing ** takes what lies below, and the folder's own path",
       {"a/**"},
       {{"a/x", true}, {"a/x/y", true}, {"a/", true}, {"a", false}}},
      {"repeated ** count once", {"**/**/x"}, {{"x", true}, {"a/b/x", true}}},
      {"** alone matches every path", {"**"}, {{"x", true}, {"a/b/", true}}},
      {"**/ matches all but the files at the top",
       {"**/"},
       {{"top.txt", false}, {"a/x", true}, {"a/", true}}},
      {"a * element takes one non-empty element",
       {"a/*"},
       {{"a/x", true}, {"a/x/y", true}, {"a/", false}, {"a", false}}},
      {"* alone matches everything", {"*"}, {{"x", true}, {"a/b", true}}},
      {"* inside an element stops at slashes",
       {"a*"},
       {{"abc", true}, {"a", true}, {"xa", false}, {"x/abc", true}}},
      {"? takes one character, also a multi-byte one",
       {"?.txt"},
       {{"a.txt", true}, {"\xC3\xA9.txt", true}, {"ab.txt", false}, {".txt", false}}},
      {"a bracket set", {"*.py[cod]"}, {{"x.pyc", true}, {"x.pyd", true}, {"x.py", false}}},
      {"[!...] negates", {"[!a]*"}, {{"bcd", true}, {"abc", false}}},
      {"[^...] negates too", {"[^b]x"}, {{"ax", true}, {"bx", false}}},
      {"ranges", {"[a-c]x"}, {{"bx", true}, {"dx", false}}},
      {"] first in a set is a member",
       {"[]]x", "[!]]y"},
       {{"]x", true}, {"ay", true}, {"]y", false}}},
      {"POSIX classes",
       {"[[:digit:]]*", "x[[:alpha:]]"},
       {{"1a", true}, {"a1", false}, {"xQ", true}, {"x1", false}}},
      {"an unclosed set or an unknown class matches nothing",
       {"[a-", "[[:bogus:]]"},
       {{"[a-", false}, {"a", false}, {"[[:bogus:]]", false}}},
      {"backslash escapes inside a set",
       {"[\\]]", "[a\\-z]"},
       {{"]", true}, {"-", true}, {"b", false}}},
      {"backslash escapes wildcards",
       {"\\*", "a\\?", "\\[x]"},
       {{"*", true}, {"x", false}, {"a?", true}, {"ab", false}, {"[x]", true}}},
      {"an escaped trailing space stays, bare ones go",
       {"foo\\ ", "bar  "},
       {{"foo ", true}, {"foo", false}, {"bar", true}}},
      {"surrounding white space and line terminators go",
       {"  foo", "bar\t", "baz\r\n", "qux\r", "end\n"},
       {{"foo", true}, {"bar", true}, {"baz", true}, {"qux", true}, {"end", true}}},
      {"the line / does nothing", {"/"}, {{"x", false}}},
      {"a leading ./ or / of the path is dropped", {"a"}, {{"./a", true}, {"/a", true}}},
      {"a negation of a folder re-includes what lies below it",
       {"*.log", "!logs/"},
       {{"logs/x.log", false}, {"x.log", true}}},
      {"a file below an excluded folder is re-included by name",
       {"build/", "!build/keep.txt"},
       {{"build/keep.txt", false}, {"build/x", true}, {"build/", true}}},
      {"a folder pattern with inner **",
       {"a/**/b/"},
       {{"a/x/b/", true}, {"a/x/b", false}, {"a/x/b/c", true}}},
      {"indexed and whole-path patterns compete by line order",
       {"*.c", "!src/**", "src/gen/*.c", "!src/gen/keep.c"},
       {{"x.c", true},
        {"src/a.c", false},
        {"src/gen/a.c", true},
        {"src/gen/keep.c", false},
        {"lib/gen/a.c", true}}},
  };
  return kCases;
}

TEST(GitignoreMatcher, CaseTable) {
  for (const Case& c : cases()) {
    const gitignore::Matcher matcher(c.lines);
    for (const auto& [path, excluded] : c.paths) {
      // An EXPECT, not an ASSERT, so that one wrong path does not hide the others; the message
      // names both the row and the path, since the loop is the same for all of them.
      EXPECT_EQ(matcher.matches(path), excluded) << c.what << ": path \"" << path << "\"";
    }
  }
}

TEST(GitignoreMatcher, WithoutPatternsMatchesNothing) {
  const gitignore::Matcher none;
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(none.matches("a"));
  // None of these seven lines leaves a pattern: a lone "!" has nothing to negate, with or without
  // its line terminator, and a backslash at the end of a line has no character to escape.
  const gitignore::Matcher blank({"", "# comment", "   ", "!", "!\n", "foo\\", "\\"});
  EXPECT_TRUE(blank.empty());
  EXPECT_FALSE(blank.matches("a/"));
  // The line ending in a backslash is dropped whole; it does not fall back to matching its own
  // text.
  EXPECT_FALSE(blank.matches("foo\\"));
}

TEST(GitignoreMatcher, CopiesOutliveTheOriginal) {
  gitignore::Matcher copy;
  {
    // The inner scope destroys the original before the copy is asked anything, so a copy that
    // still pointed into the original's patterns would fail here. The three lines cover a name
    // with a wildcard, a folder pattern and an anchored path.
    const gitignore::Matcher original({"*.log", "build/", "/a/*.c"});
    copy = original;
  }
  EXPECT_TRUE(copy.matches("x/y.log"));
  EXPECT_TRUE(copy.matches("build/"));
  EXPECT_TRUE(copy.matches("a/b.c"));
  EXPECT_FALSE(copy.matches("b/b.c"));
}

// A walk down a chain of nested folders, each with its own ignore file: an entry costs one look
// at its last name per ignore file above it, plus the whole-path patterns that can match a path
// of its depth; as many for long folder names as for short ones (judging whole paths against
// every file above made the cost grow with the depth times the length of the paths).
TEST(GitignoreWalkRules, AnEntryIsJudgedByItsLastNameInEachIgnoreFileAboveIt) {
  // The root and every folder below it get these same five lines, so the expected counts can be
  // worked out from the depth alone.
  const std::vector<std::string> own = {"*.tmp", "/local", "!keep.tmp", "build/", "**/gen/*.c"};
  const std::size_t depth = 200;
  // Walks `depth` nested folders, all called `name`, and returns the counts added up over all
  // decisions. Counts rather than times keep the result the same on every run.
  const auto walk_cost = [&](const std::string& name) {
    gitignore::WalkCost cost;
    auto rules = gitignore::WalkRules::root({}, gitignore::Matcher(own), {});
    std::string folder;
    std::size_t decided = 0;
    for (std::size_t level = 0; level < depth; ++level) {
      for (const char* entry : {"a.c", "b.tmp", "keep.tmp", "local"}) {
        // A re-included entry counts as decided too: keep.tmp meets "!keep.tmp" and adds one just
        // as b.tmp and local do. Only a.c, which no line matches, adds nothing.
        if (rules->decision(folder + entry, &cost)) ++decided;
      }
      // The folder path grows, with its closing slash, before the rules enter it, and both happen
      // after the entries of this level were judged. So level 0 is judged by the root's file
      // alone, and level k by k + 1 files.
      folder += name + "/";
      // Only the innermost rules are held from here on, yet a.c must still be judged by every
      // ignore file above it.
      rules = rules->enter(folder, own);
    }
    EXPECT_EQ(decided, 3 * depth);  // all but a.c, each by its own folder's file
    return cost;
  };
  const gitignore::WalkCost short_names = walk_cost("d");
  // At the last level the folder path is 199 * 2 = 398 bytes with short names and 199 * 201 =
  // 39,999 bytes with long ones.
  const gitignore::WalkCost long_names = walk_cost(std::string(200, 'd'));
  // a.c meets every file above it; the others are decided by their own folder's file.
  const std::size_t files_above = depth * (depth + 1) / 2;
  EXPECT_EQ(short_names.names_judged, files_above + 3 * depth);
  // "/local" in the entry's own folder's file (not for keep.tmp, decided by a later line), and
  // "**/gen/*.c" in the files above for a.c: never for a path too short for it.
  EXPECT_EQ(short_names.paths_matched, files_above + 2 * depth);
  // Equal counts for paths a hundred times longer show that the work does not depend on the length
  // of the folder names.
  EXPECT_EQ(long_names.names_judged, short_names.names_judged);
  EXPECT_EQ(long_names.paths_matched, short_names.paths_matched);
}

TEST(GitignorePatternLines, AByteOrderMarkIsNoPartOfTheFirstLine) {
  using V = std::vector<std::string>;
  // The literal is split after the mark because a hex escape takes every hex digit that follows:
  // unsplit, the a of "a.txt" would become part of \xBF.
  EXPECT_EQ(gitignore::pattern_lines("\xEF\xBB\xBF"
                                     "a.txt\nb.txt"),
            (V{"a.txt", "b.txt"}));
  // Only a mark at the very start is dropped; anywhere else the three bytes belong to the line.
  EXPECT_EQ(gitignore::pattern_lines("a\xEF\xBB\xBF\n"), (V{"a\xEF\xBB\xBF"}));
  // With the mark left in, the first pattern would be a name that starts with three extra bytes,
  // and a.txt would not match it.
  EXPECT_TRUE(gitignore::Matcher(gitignore::pattern_lines("\xEF\xBB\xBF"
                                                          "a.txt"))
                  .matches("a.txt"));
}

TEST(GitignoreSplitLines, EndsLinesAsPythonTextFilesDo) {
  using V = std::vector<std::string>;
  // "\r\n" counts as one line end, not two, and a lone "\r" ends a line as well. The parentheses
  // around V{...} keep the macro from splitting its argument at the commas.
  EXPECT_EQ(gitignore::split_lines("a\nb\r\nc\rd"), (V{"a", "b", "c", "d"}));
  // A terminator ends a line and does not start another, so "a\n" is one line, while "\n\n" below
  // is two empty ones and the empty text has none.
  EXPECT_EQ(gitignore::split_lines("a\n"), (V{"a"}));
  EXPECT_EQ(gitignore::split_lines(""), V{});
  EXPECT_EQ(gitignore::split_lines("\n\n"), (V{"", ""}));
  EXPECT_EQ(gitignore::split_lines("a\r\n\r\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(gitignore::split_lines("a\r"), (V{"a"}));
}

}  // namespace
