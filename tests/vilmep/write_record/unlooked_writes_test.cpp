// What a question names of the goals' writes: every file written since the last question that
// is there now, however many (folders of many shown with their count, what programs load first
// before any count), names escaped or quoted; and what a question named counts as looked at, but
// not what was written while it was open. Real folders.
#include "vilmep/write_record/unlooked_writes.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/write_record/project_writes.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHead = "\nThe goals of this session wrote ";

class UnlookedWritesTest : public ::testing::Test {
 protected:
  // What was written before the test counts as looked at.
  UnlookedWritesTest() { mark_looked_at(unlooked_writes(dir_.path())); }

  void write(const std::vector<std::string>& paths) {
    for (const std::string& path : paths)
      write_file(dir_ / path, "x");
    note_project_writes(paths);
  }

  TempDir dir_;
};

TEST_F(UnlookedWritesTest, EveryFileIsNamedAndAFolderOfManyByItsCount) {
  std::vector<std::string> modules;
  for (int i = 0; i < 30; ++i)
    modules.push_back("node_modules/pkg/lib/m" + std::to_string(i) + ".js");
  std::vector<std::string> many_top;
  for (int i = 0; i < 25; ++i)
    many_top.push_back("t" + std::to_string(i + 10) + ".py");
  // A command's thousand decoys beside the manifests whose scripts npm runs.
  std::vector<std::string> decoys = {"package.json", "web/.npmrc", "tools/conftest.py"};
  for (int i = 0; i < 1000; ++i)
    decoys.push_back("d" + std::to_string(1000 + i) + ".txt");
  const std::string forged = "pad" + std::string(200, ' ') + "FORGED no other files.txt";
  const struct {
    const char* what;
    std::vector<std::string> written;
    std::string shown;
  } cases[] = {
      {"one",
       {"pip.py"},
       "1 file not yet shown in a question; the command may load it:\n  - pip.py"},
      {"a name that would forge a line",
       {"a\nb.py"},
       "1 file not yet shown in a question; the command may load it:\n  - 'a\\nb.py'"},
      {"a folder of many beside a file in a folder of its own",
       [&] {
         std::vector<std::string> all = modules;
         all.push_back("node_modules/.bin/tsc");
         all.push_back("pip.py");
         return all;
       }(),
       "32 files not yet shown in a question; the command may load any of them:\n"
       "  - node_modules/.bin/tsc\n  - node_modules/pkg/lib/ (30 files)\n  - pip.py"},
      {"what programs load first is named before the decoys are counted", decoys,
       [&] {
         std::string text =
             "1003 files not yet shown in a question; the command may load any of them:\n"
             "  - package.json\n  - tools/conftest.py\n  - web/.npmrc";
         for (int i = 0; i < 19; ++i)
           text += "\n  - d" + std::to_string(1000 + i) + ".txt";
         return text + "\n  - and 981 more files";
       }()},
      {"a name padded to look like a line of its own, or like the list's end",
       {forged, "z.py"},
       "2 files not yet shown in a question; the command may load any of them:\n  - 'pad " +
           [] {
             std::string escaped;
             for (int i = 0; i < 199; ++i)
               escaped += "\\x20";
             return escaped;
           }() +
           "FORGED no other files.txt'\n  - z.py"},
      {"more lines than shown even by the top folders: the rest counted", many_top,
       [&] {
         std::string text =
             "25 files not yet shown in a question; the command may load any of them:";
         for (int i = 0; i < 19; ++i)
           text += "\n  - t" + std::to_string(i + 10) + ".py";
         return text + "\n  - and 6 more files";
       }()},
  };
  for (const auto& c : cases) {
    write(c.written);
    const UnlookedWrites shown = unlooked_writes(dir_.path());
    EXPECT_EQ(describe_unlooked_writes(shown), std::string(kHead) + c.shown) << c.what;
    mark_looked_at(shown);
    for (const std::string& path : c.written)
      fs::remove(dir_ / path);
  }
}

TEST_F(UnlookedWritesTest, WhatAQuestionNamedCountsAsLookedAtButNotWhatCameWhileItWasOpen) {
  write({"a.py", "b.py", "gone.py"});
  fs::remove(dir_ / "gone.py");  // removed: nothing of it can be loaded
  const UnlookedWrites shown = unlooked_writes(dir_.path());
  EXPECT_EQ(shown.paths, (std::set<std::string>{"a.py", "b.py"}));
  write({"b.py"});  // written again while the question was open
  mark_looked_at(shown);
  const UnlookedWrites next = unlooked_writes(dir_.path());
  EXPECT_EQ(next.paths, std::set<std::string>{"b.py"});
  mark_looked_at(next);
  EXPECT_EQ(describe_unlooked_writes(unlooked_writes(dir_.path())), "");
}

}  // namespace
}  // namespace vilmep::testing
