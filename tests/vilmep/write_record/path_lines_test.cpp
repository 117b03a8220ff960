// Lists of files as the user reads them: many files of one folder are that folder with a count,
// and a list too long for that is folded into the folders above until it fits.
#include "vilmep/write_record/path_lines.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vilmep {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(ListedLines, ManyFilesOfOneFolderAreThatFolderWithACount) {
  struct Case {
    std::string name;
    Entries entries;
    std::string lines;
  };
  Entries cache;
  for (int i = 0; i < 24; ++i)
    cache.emplace_back("pkg/__pycache__/m" + std::to_string(i) + ".pyc", " (new)");
  cache.emplace_back("pkg/a.py", "");
  // What a killed apply had landed: 9,662 files, one or two in each package's folders.
  Entries landed;
  for (int i = 0; i < 4831; ++i) {
    landed.emplace_back("node_modules/p" + std::to_string(i) + "/index.js", "");
    landed.emplace_back("node_modules/p" + std::to_string(i) + "/lib/x.js", "");
  }
  landed.emplace_back("package.json", "");
  Entries flat;
  for (int i = 0; i < 60; ++i)
    flat.emplace_back("f" + std::to_string(100 + i), "");
  const std::vector<Case> cases = {
      {"a few", {{"a.py", ""}, {"b\x1b[2J.py", " (new)"}}, "\n  - a.py\n  - 'b\\x1b[2J.py' (new)"},
      {"names with spaces, quoted, a run of them escaped after its first",
       {{"My Notes.md", ""}, {"pad   x.txt", ""}},
       "\n  - 'My Notes.md'\n  - 'pad \\x20\\x20x.txt'"},
      {"a cache folder", cache, "\n  - pkg/__pycache__/ (24 files) (new)\n  - pkg/a.py"},
      {"thousands in many folders", landed, "\n  - node_modules/ (9662 files)\n  - package.json"},
      {"more files at the root than a list shows", flat,
       [] {
         std::string lines;
         for (int i = 0; i < 50; ++i)
           lines += "\n  - f" + std::to_string(100 + i);
         return lines + "\n  and 10 more";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed_lines(c.entries), c.lines);
  }
}

// Folded only as far as needed: the deepest folders whose lines fit.
TEST(ListedLines, ALongListIsFoldedNoHigherThanItMustBe) {
  Entries entries;
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < 40; ++i)
      entries.emplace_back("src/m" + std::to_string(p) + "/d" + std::to_string(i) + "/f.c", "");
  EXPECT_EQ(listed_lines(entries),
            "\n  - src/m0/ (40 files)\n  - src/m1/ (40 files)\n  - src/m2/ (40 files)");
  EXPECT_EQ(listed_lines(entries, 2), "\n  - src/ (120 files)");
}

// A folder that holds entries of others is never one line, nor is any folder above it, however
// long the list: a line naming it would be taken for all it holds.
TEST(ListedLines, AFolderHoldingOthersEntriesIsNeverNamedForTheList) {
  Entries entries;
  for (int i = 0; i < 7; ++i)
    entries.emplace_back("gen/sub/f" + std::to_string(i), " (new)");
  const std::set<std::string> apart = {"gen/sub"};
  std::string each;
  for (int i = 0; i < 7; ++i)
    each += "\n  - gen/sub/f" + std::to_string(i) + " (new)";
  EXPECT_EQ(listed_lines(entries, kPathLinesShown, apart), each);
  EXPECT_EQ(listed_lines(entries, 2, apart),
            "\n  - gen/sub/f0 (new)\n  - gen/sub/f1 (new)\n  and 5 more");
  EXPECT_EQ(listed_lines(entries, 2, {"gen/other"}), "\n  - gen/sub/ (7 files) (new)");
}

}  // namespace
}  // namespace vilmep
