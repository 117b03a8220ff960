// The folder tree text: both views drawn byte for byte, with and without stored summaries, and
// paths that are drawn as given.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"

#include "vilmep/index/codebase.hpp"

#include "tests/support/session_fixture.hpp"
#include "tests/support/temp_files.hpp"
#include "tests/vilmep/index/codebase_test_support.hpp"

namespace vilmep {
namespace {

using Lines = std::vector<std::string>;
using codebase_test::write_index;

// Runs the build_tree coroutine to its end, so a failure inside it reaches the test as an
// exception from draw().
Lines draw(std::vector<std::string> paths, TreeOptions options = {}) {
  return aio::run(build_tree(std::move(paths), options));
}

const TreeOptions kFoldersOnly{.folders_only = true};

// Each case compares the whole list of lines, the "./" line included, so a missing, extra or
// reordered line fails. No session exists here; without include_summaries none is needed.
TEST(CodebaseTree, DrawsPathsAsGiven) {
  // Counts in the folders-only view cover direct files only: top/sub/x.py and top/sub/y.py give
  // top/ "0 files" and sub/ "2 files". An escaped folder name keeps its slash outside the quotes.
  const struct {
    const char* what;
    std::vector<std::string> paths;
    TreeOptions options;
    Lines lines;
  } cases[] = {
      {"no paths", {}, {}, {}},
      {"a repeated path once", {"a.py", "a.py"}, {}, {"./", "└── a.py"}},
      {"sorted by bytes, folders and files mixed",
       {"B.md", "a/x.py", "b.py"},
       {},
       {"./", "├── B.md", "├── a/", "│   └── x.py", "└── b.py"}},
      {"digits and case", {"9", "10", "a", "Z"}, {}, {"./", "├── 10", "├── 9", "├── Z", "└── a"}},
      {"code point order", {"é.md", "z.md"}, {}, {"./", "├── z.md", "└── é.md"}},
      {"folders only: files of the root", {"a.py", "b.py"}, kFoldersOnly, {"./", "└── 2 files"}},
      {"folders only: a folder of folders counts 0 files",
       {"top/sub/x.py", "top/sub/y.py", "z.py"},
       kFoldersOnly,
       {"./", "├── 1 file", "└── top/", "    ├── 0 files", "    └── sub/", "        └── 2 files"}},
      {"a leading ./ is a folder named .", {"./a.py"}, {}, {"./", "└── ./", "    └── a.py"}},
      {"a doubled / is a folder with an empty name",
       {"a//b.py"},
       {},
       {"./", "└── a/", "    └── /", "        └── b.py"}},
      {"a leading / is an empty first piece", {"/x"}, {}, {"./", "└── /", "    └── x"}},
      {"a trailing / is an entry with an empty name", {"d/"}, {}, {"./", "└── d/", "    └── "}},
      {"a backslash is part of the name", {"a\\b"}, {}, {"./", "└── a\\b"}},
      {"a line break, a tab or an escape character: one escaped entry",
       {"a\nb.py", "d\x1b[31m/x\t.py", "c.py"},
       {},
       {"./", "├── 'a\\nb.py'", "├── c.py", "└── 'd\\x1b[31m'/", "    └── 'x\\t.py'"}},
      {"bytes that are not UTF-8, a format character, a leading quote",
       {"\xff.bin", "\xe2\x80\xaert.txt", "'q'"},
       {},
       {"./", "├── \"'q'\"", "├── '\\u202ert.txt'", "└── '\\udcff.bin'"}},
      {"a file that is also a folder: full view", {"a", "a/b"}, {}, {"./", "└── a/", "    └── b"}},
      {"a file that is also a folder: folders only",
       {"a", "a/b"},
       kFoldersOnly,
       {"./", "├── 1 file", "└── a/", "    └── 1 file"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(draw(c.paths, c.options), c.lines) << c.what;
  }
}

// A chain of folders "d/d/.../f": `folders` deep, then the file.
std::string chain(std::size_t folders) {
  // chain(2) gives "d/d/f" and chain(0) gives "f".
  std::string path;
  for (std::size_t i = 0; i < folders; ++i)
    path += "d/";
  return path + "f";
}

// Four columns for each level whose entry is the last of its folder; a level with later entries
// draws "│   " there instead, so this fits only chains without siblings.
std::string indent(std::size_t level) {
  return std::string(4 * level, ' ');
}

// A chain thousands deep is drawn down to the depth limit, then "…"; both views.
TEST(CodebaseTree, DrawsADeepChainDownToTheDepthLimit) {
  constexpr std::size_t kLimit = kTreeDepthLimit;
  const std::string path = chain(3000);

  const Lines full = draw({path});
  // One line for "./", one for each of the kLimit folders and one for "…". The folder at depth n
  // is therefore full[n], indented n - 1 levels.
  ASSERT_EQ(full.size(), kLimit + 2);
  EXPECT_EQ(full[1], "└── d/");
  EXPECT_EQ(full[kLimit], indent(kLimit - 1) + "└── d/");
  EXPECT_EQ(full[kLimit + 1], indent(kLimit) + "└── …");

  const Lines folders = draw({path}, kFoldersOnly);
  // Here a count line stands before each folder, so the folder at depth n is at index 2n. The
  // deepest one has "…" in place of its own count, which gives 1 + 2 * kLimit + 1 lines.
  ASSERT_EQ(folders.size(), 2 * kLimit + 2);
  EXPECT_EQ(folders[1], "├── 0 files");
  EXPECT_EQ(folders[2 * kLimit], indent(kLimit - 1) + "└── d/");
  EXPECT_EQ(folders[2 * kLimit + 1], indent(kLimit) + "└── …");

  // Past the limit by a few levels, beside a shallow file: the same cut, the rest drawn.
  const Lines mixed = draw({chain(kLimit + 3), "z.py"});
  // The cut chain takes kLimit + 2 lines as before and z.py adds one. Because z.py follows d/, the
  // first column is now a bar, which replaces one level of indent() in the lines below.
  ASSERT_EQ(mixed.size(), kLimit + 3);
  EXPECT_EQ(mixed[1], "├── d/");
  EXPECT_EQ(mixed[kLimit], "│   " + indent(kLimit - 2) + "└── d/");
  EXPECT_EQ(mixed[kLimit + 1], "│   " + indent(kLimit - 1) + "└── …");
  EXPECT_EQ(mixed[kLimit + 2], "└── z.py");
}

// A file at the deepest drawn level is drawn, and so is the file count of a folder just above
// it: only what lies below that level is cut.
TEST(CodebaseTree, AChainAtTheDepthLimitIsDrawnWhole) {
  constexpr std::size_t kLimit = kTreeDepthLimit;
  const Lines full = draw({chain(kLimit - 1)});
  // With kLimit - 1 folders the file itself sits at depth kLimit: "./", the folders and the file
  // make kLimit + 1 lines, with no "…".
  ASSERT_EQ(full.size(), kLimit + 1);
  EXPECT_EQ(full[kLimit], indent(kLimit - 1) + "└── f");
  const Lines folders = draw({chain(kLimit - 1)}, kFoldersOnly);
  // The root's count, then a folder and its count for each of the kLimit - 1 folders, plus "./": 2
  // + 2 * (kLimit - 1) lines.
  ASSERT_EQ(folders.size(), 2 * kLimit);
  EXPECT_EQ(folders[2 * kLimit - 1], indent(kLimit - 1) + "└── 1 file");
}

// The result is an empty list, without even "./", unlike the "no paths" line of a tree that has
// entries.
TEST(CodebaseTree, NoPathsNeedNoSummaryLookup) {
  // No session exists: a lookup would fail.
  EXPECT_EQ(draw({}, {.folders_only = true, .include_summaries = true}), Lines{});
}

// root_ must stay declared before session_: the session is constructed from its path, and is
// destroyed first.
class CodebaseTreeSummaries : public ::testing::Test {
 protected:
  testing::TempDir root_;
  testing::SessionFixture session_{root_.path()};
};

// src/main.py is listed twice on purpose: it must be drawn once and counted once.
const std::vector<std::string> kExamplePaths = {"src/main.py", "README.md", "src/util/io.py",
                                                "docs/guide.md", "src/main.py"};

// Both tables hold a row for src or its file, yet src/ is drawn bare: this view shows file
// summaries only. Files without a row get no colon.
TEST_F(CodebaseTreeSummaries, DrawsTheFullViewWithFileSummaries) {
  aio::run(
      write_index(root_.path(), {{"src/main.py", "Entry point"}}, {{"src/", "Application code"}}));
  const Lines expected = {
      "./",
      "├── README.md",
      "├── docs/",
      "│   └── guide.md",
      "└── src/",
      "    ├── main.py: Entry point",
      "    └── util/",
      "        └── io.py",
  };
  EXPECT_EQ(draw(kExamplePaths, {.include_summaries = true}), expected);
}

// The same rows as in the full view, now with the folder summary shown. src/ counts 1 file:
// main.py once despite its two listings, while io.py belongs to util/.
TEST_F(CodebaseTreeSummaries, DrawsTheFoldersOnlyViewWithFolderSummaries) {
  aio::run(
      write_index(root_.path(), {{"src/main.py", "Entry point"}}, {{"src/", "Application code"}}));
  const Lines expected = {
      "./",
      "├── 1 file",
      "├── docs/",
      "│   └── 1 file",
      "└── src/ (Application code)",
      "    ├── 1 file",
      "    └── util/",
      "        └── 1 file",
  };
  EXPECT_EQ(draw(kExamplePaths, {.folders_only = true, .include_summaries = true}), expected);
}

// Only line feeds change, each into one space; the carriage return, the tab and the outer spaces
// stay. The stored " \n" at the end thus becomes two spaces, and the two leading spaces follow the
// one after the colon.
TEST_F(CodebaseTreeSummaries, SummariesAreDrawnOnOneLineAndOnlyWhenAsked) {
  aio::run(write_index(root_.path(), {{"a/b.py", "  two\nlines\r\tend \n"}},
                       {{"a/", "Folder\nsummary"}}));
  EXPECT_EQ(draw({"a/b.py"}, {.include_summaries = true}),
            (Lines{"./", "└── a/", "    └── b.py:   two lines\r\tend  "}));
  EXPECT_EQ(draw({"a/b.py"}, {.folders_only = true, .include_summaries = true}),
            (Lines{"./", "├── 0 files", "└── a/ (Folder summary)", "    └── 1 file"}));
  EXPECT_EQ(draw({"a/b.py"}), (Lines{"./", "└── a/", "    └── b.py"}));
  EXPECT_EQ(draw({"a/b.py"}, kFoldersOnly),
            (Lines{"./", "├── 0 files", "└── a/", "    └── 1 file"}));
}

// The deepest drawn folder of a deeper chain still shows its summary.
TEST_F(CodebaseTreeSummaries, TheDeepestDrawnFolderKeepsItsSummary) {
  // Folder rows are keyed by the full path with its trailing slash, so the deepest drawn folder's
  // key is "d/" repeated kTreeDepthLimit times.
  std::string deepest;
  for (std::size_t i = 0; i < kTreeDepthLimit; ++i)
    deepest += "d/";
  aio::run(write_index(root_.path(), {}, {{deepest, "Bottom"}, {"d/", "Top"}}));
  const Lines folders =
      draw({chain(kTreeDepthLimit + 5)}, {.folders_only = true, .include_summaries = true});
  ASSERT_EQ(folders.size(), 2 * kTreeDepthLimit + 2);
  EXPECT_EQ(folders[2], "└── d/ (Top)");
  EXPECT_EQ(folders[2 * kTreeDepthLimit], indent(kTreeDepthLimit - 1) + "└── d/ (Bottom)");
}

// The counterpart of NoPathsNeedNoSummaryLookup: one path is enough to make the lookup happen, and
// without the session fixture it throws.
TEST(CodebaseTreeState, ASummaryLookupBeforeTheSessionFails) {
  EXPECT_THROW(draw({"a.py"}, {.include_summaries = true}), std::runtime_error);
}

}  // namespace
}  // namespace vilmep
