#include "vilmep/goal_pipeline/change_report.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vilmep/session/state.hpp"

#include "tests/support/fake_terminal_app.hpp"
#include "tests/support/session_fixture.hpp"

namespace vilmep::testing {
namespace {

using Deltas = std::vector<FileDelta>;

TEST(CollateDeltas, MergesRecordsOfTheSameFile) {
  struct Case {
    std::string name;
    Deltas in;
    Deltas out;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"first occurrence keeps its place and path",
       {{"a.py", false, "one"}, {"b.py", false, "two"}, {"./a.py", false, "three"}},
       {{"a.py", false, "one\n\nthree"}, {"b.py", false, "two"}}},
      {"the first path text is kept",
       {{"./a.py", false, "x"}, {"a.py", false, "y"}},
       {{"./a.py", false, "x\n\ny"}}},
      {"lexically equal forms",
       {{"src//a.py", false, "1"},
        {"src/./a.py", false, "2"},
        {"src/x/../a.py", false, "3"},
        {"src/a.py/", false, "4"}},
       {{"src//a.py", false, "1\n\n2\n\n3\n\n4"}}},
      {"letter case differs",
       {{"A.py", false, "x"}, {"a.py", false, "y"}},
       {{"A.py", false, "x"}, {"a.py", false, "y"}}},
      {"deleted, then re-created",
       {{"a.py", true, "gone"}, {"a.py", false, "back"}},
       {{"a.py", false, "gone\n\nback"}}},
      {"changed, then deleted",
       {{"a.py", false, "changed"}, {"a.py", true, "gone"}},
       {{"a.py", true, "changed\n\ngone"}}},
  };
  for (const Case& c : cases) {
    const Deltas before = c.in;
    EXPECT_EQ(goal_pipeline::collate_deltas(c.in), c.out) << c.name;
    EXPECT_EQ(c.in, before) << c.name;
  }
}

TEST(PrintExplanations, ShowsEachFileWithItsExplanation) {
  struct Case {
    std::string name;
    Deltas deltas;
    std::vector<WorkTreeChange> changed;  // what differs in the project since the goal started
    std::vector<Printed> printed;
    std::set<std::string> ignored;  // of those, the files git ignores
  };
  const Printed heading{"\nExplanation of code changes:", "underline"};
  const std::vector<Case> cases = {
      {"no changes", {}, {}, {heading, {"No code changes were generated.", "yellow"}}},
      {"a changed and a deleted file",
       {{"src/download.py", false, "Wrapped the request in a retry loop."},
        {"src/old_download.py", true, "- Replaced by\n- the new module."}},
       {{"src/download.py", ChangeKind::kAdded}, {"src/old_download.py", ChangeKind::kDeleted}},
       {heading,
        {"\nsrc/download.py", "blue"},
        {"Wrapped the request in a retry loop.", "markdown"},
        {"\nsrc/old_download.py (DELETED)", "red"},
        {"- Replaced by\n- the new module.", "markdown"}}},
      {"paths holding a line feed or an escape character stay on one line, quoted",
       {{"a\nb.py", false, "x"}, {"c\x1b[2J.py", true, "y"}},
       {{"a\nb.py", ChangeKind::kModified}, {"c\x1b[2J.py", ChangeKind::kDeleted}},
       {heading,
        {"\n'a\\nb.py'", "blue"},
        {"x", "markdown"},
        {"\n'c\\x1b[2J.py' (DELETED)", "red"},
        {"y", "markdown"}}},
      {"files the model listed but the goal never wrote are left out",
       {{"README.rst", false, "Documented --count"}, {"./cli.py", false, "Added --count."}},
       {{"cli.py", ChangeKind::kModified}},
       {heading, {"\n./cli.py", "blue"}, {"Added --count.", "markdown"}}},
      {"a changed file that no record names, and a record that calls a changed file deleted",
       {{"app.py", true, "Removed it."}},
       {{"NEWS.rst", ChangeKind::kAdded}, {"app.py", ChangeKind::kModified}},
       {heading,
        {"\napp.py", "blue"},
        {"Removed it.", "markdown"},
        {"\nNEWS.rst", "blue"},
        {"No explanation was given for this change.", "markdown"}}},
      {"files git ignores that no record names are one folded list, not explained one by one",
       {{"app.py", false, "Added the build."}, {".env", false, "Set the port."}},
       {{".env", ChangeKind::kModified},
        {"app.py", ChangeKind::kModified},
        {"build/a.o", ChangeKind::kAdded},
        {"build/b.o", ChangeKind::kAdded},
        {"build/c.o", ChangeKind::kAdded},
        {"build/d.o", ChangeKind::kAdded},
        {"build/e.o", ChangeKind::kAdded},
        {"build/f.o", ChangeKind::kAdded},
        {"old.log", ChangeKind::kDeleted}},
       {heading,
        {"\napp.py", "blue"},
        {"Added the build.", "markdown"},
        {"\n.env", "blue"},
        {"Set the port.", "markdown"},
        {"\nThe goal also changed these files git ignores (never committed):\n  - build/ (6 "
         "files) (new)\n  - old.log (deleted)",
         "yellow"}},
       {".env", "build/a.o", "build/b.o", "build/c.o", "build/d.o", "build/e.o", "build/f.o",
        "old.log"}},
      {"nothing the model listed was written",
       {{"README.rst", false, "Documented --count"}},
       {},
       {heading, {"No code changes were generated.", "yellow"}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FakeTerminalApp app;
    SessionFixture session(dir.path(), &app);
    get_workflow_state().issue->deltas = c.deltas;
    goal_pipeline::print_explanations(c.changed, c.ignored);
    EXPECT_EQ(app.printed, c.printed) << c.name;
  }
}

}  // namespace
}  // namespace vilmep::testing
