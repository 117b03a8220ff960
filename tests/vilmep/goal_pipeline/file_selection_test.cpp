// The relevant-file step of the workflow against the real file picker and scripted models.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/goal_pipeline/goal_runners.hpp"

#include "tests/vilmep/goal_pipeline/runner_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using Texts = std::vector<std::string>;

class FileSelection : public RunnerTest {};

TEST_F(FileSelection, PicksOnceMoreAfterAnEmptyAnswerAndListsTheFiles) {
  struct Case {
    std::string name;
    Texts earlier;             // the goal record's files before the step
    std::vector<Texts> picks;  // the model's answers, in order
    std::string spinner;
    Texts files;
    std::vector<Printed> printed;
    std::string logged;  // the list as the log shows it
  };
  const std::vector<Case> cases = {
      {"first answer kept in the model's order",
       {},
       {{"src/b.py", "src/a.py"}},
       "Identifying relevant files",
       {"src/b.py", "src/a.py"},
       {{"\nRelevant files:", "bold", {}},
        {"  - src/b.py", "blue", {}},
        {"  - src/a.py", "blue", {}}},
       "INFO Relevant files: ['src/b.py', 'src/a.py']"},
      {"an empty answer is retried once",
       {"docs/x.md"},
       {{}, {"src/a.py"}},
       "Recompiling list of relevant files",
       {"src/a.py"},
       {{"\nRelevant files:", "bold", {}}, {"  - src/a.py", "blue", {}}},
       "INFO Relevant files: ['src/a.py']"},
      {"a name holding a line feed or an escape character is listed on one line, quoted",
       {},
       {{"a\nb.py", "c\x1b[2J.py"}},
       "Identifying relevant files",
       {"a\nb.py", "c\x1b[2J.py"},
       {{"\nRelevant files:", "bold", {}},
        {"  - 'a\\nb.py'", "blue", {}},
        {"  - 'c\\x1b[2J.py'", "blue", {}}},
       "INFO Relevant files: ['a\\nb.py', 'c\\x1b[2J.py']"},
      {"two empty answers replace the earlier selection",
       {"docs/x.md"},
       {{}, {"not/a/project/file.py"}},
       "Recompiling list of relevant files",
       {},
       {{"\nNo relevant files identified.", "yellow", {}}},
       "INFO Relevant files: []"},
  };
  session().project.project_files.push_back("a\nb.py");
  session().project.project_files.push_back("c\x1b[2J.py");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    goal("Add caching").files = c.earlier;
    for (const Texts& pick : c.picks)
      models.selections.push_back(pick);
    app.printed.clear();
    app.calls.clear();
    log_.clear();

    run(goal_pipeline::run_file_picker());

    EXPECT_TRUE(models.selections.empty());
    EXPECT_EQ(app.calls.front(), (Call{"disable_input", c.spinner}));
    EXPECT_EQ(issue().files, c.files);
    EXPECT_EQ(app.printed, c.printed);
    const Texts lines = log_.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "INFO No files selected in first attempt. Retrying file selection."),
              static_cast<long>(c.picks.size()) - 1);
    EXPECT_THAT(lines, Contains(c.logged));
  }
}

}  // namespace
}  // namespace vilmep::testing
