// What a question names of the goal's writes: every file written since the last question that
// is there now, however many (folders of many shown with their count), names escaped; and what a
// question named counts as looked at, unless it was written again meanwhile. Real folders.
#include "vilmep/write_record/unlooked_writes.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "vilmep/session/goal_record.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHead = "\nThe goals of this session wrote ";

std::string listing(const TempDir& dir, const std::vector<std::string>& written) {
  Issue issue;
  for (const std::string& path : written) {
    write_file(dir / path, "x");
    note_unlooked_write(issue, path);
  }
  const std::string text = describe_unlooked_writes(unlooked_writes(issue, dir.path()));
  for (const std::string& path : written)
    fs::remove(dir / path);
  return text;
}

TEST(UnlookedWrites, EveryFileIsNamedAndAFolderOfManyByItsCount) {
  std::vector<std::string> modules;
  for (int i = 0; i < 30; ++i)
    modules.push_back("node_modules/pkg/lib/m" + std::to_string(i) + ".js");
  std::vector<std::string> many_top;
  for (int i = 0; i < 25; ++i)
    many_top.push_back("t" + std::to_string(i + 10) + ".py");
  const struct {
    const char* what;
    std::vector<std::string> written;
    std::string shown;
  } cases[] = {
      {"one",
       {"pip.py"},
       "1 file not yet shown in a question; the command may load "
       "it:\n  - pip.py"},
      {"a name that would forge a line",
       {"a\nb.py"},
       "1 file not yet shown in a question; the command may load it:\n"
       "  - 'a\\nb.py'"},
      {"a folder of many beside a file in a folder of its own",
       [&] {
         std::vector<std::string> all = modules;
         all.push_back("node_modules/.bin/tsc");
         all.push_back("pip.py");
         return all;
       }(),
       "32 files not yet shown in a question; the command may load any of them:\n"
       "  - node_modules/.bin/tsc\n  - node_modules/pkg/lib/ (30 files)\n  - pip.py"},
      {"more lines than shown even by the top folders: the rest counted", many_top,
       [&] {
         std::string text =
             "25 files not yet shown in a question; the command may load any of "
             "them:";
         for (int i = 0; i < 19; ++i)
           text += "\n  - t" + std::to_string(i + 10) + ".py";
         return text + "\n  - and 6 more files";
       }()},
  };
  const TempDir dir;
  for (const auto& c : cases)
    EXPECT_EQ(listing(dir, c.written), std::string(kHead) + c.shown) << c.what;
}

TEST(UnlookedWrites, WhatAQuestionNamedCountsAsLookedAtUnlessWrittenAgain) {
  const TempDir dir;
  Issue issue;
  for (const char* path : {"a.py", "b.py", "gone.py"}) {
    write_file(dir / path, "x");
    note_unlooked_write(issue, path);
  }
  fs::remove(dir / "gone.py");  // removed: nothing of it can be loaded
  const UnlookedWrites shown = unlooked_writes(issue, dir.path());
  EXPECT_EQ(shown.paths.size(), 2u);
  note_unlooked_write(issue, "b.py");  // written again while the question was open
  mark_looked_at(issue, shown);
  const UnlookedWrites next = unlooked_writes(issue, dir.path());
  ASSERT_EQ(next.paths.size(), 1u);
  EXPECT_EQ(next.paths.begin()->first, "b.py");
  mark_looked_at(issue, next);
  EXPECT_EQ(describe_unlooked_writes(unlooked_writes(issue, dir.path())), "");
}

}  // namespace
}  // namespace vilmep::testing
