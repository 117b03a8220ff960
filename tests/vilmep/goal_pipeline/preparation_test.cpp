// Preparation of a goal: the command-line directive merge, the steps of prep_system against a
// real temporary project, the epic context and the reset of the goal's authorisations.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/goal_pipeline/cli_directive_merge.hpp"
#include "vilmep/goal_pipeline/goal_runners.hpp"

#include "tests/vilmep/goal_pipeline/runner_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Texts = std::vector<std::string>;

class Preparation : public RunnerTest {};

TEST_F(Preparation, MergesCommandLineDirectivesOfAGoalSession) {
  struct Case {
    std::string name;
    json::Json options;
    std::string goal_text;
    std::optional<std::string> applied;  // the printed line, if any
    std::function<void(const Issue&)> check;
  };
  const json::Json goal_file = "goals.md";
  const std::vector<Case> cases = {
      {"no goal file: nothing merged",
       {{"thinking", "MORE"}, {"commit", true}},
       "x",
       std::nullopt,
       [](const Issue& i) {
         EXPECT_EQ(i.thinking, ThinkingLevel::DEFAULT);
         EXPECT_FALSE(i.commit);
       }},
      {"the text's own directive wins, focus appended with repeats",
       {{"goal", goal_file},
        {"thinking", "MORE"},
        {"focus", {"a", "b", "a"}},
        {"full_auto", false}},
       "#FULL-AUTO x",
       "\nApplied CLI directives: thinking=more, focus appended: a, b, a",
       [](const Issue& i) {
         EXPECT_TRUE(i.full_auto);
         EXPECT_EQ(i.thinking, ThinkingLevel::MORE);
         EXPECT_EQ(i.focus, (Texts{"**", "a", "b", "a"}));
         EXPECT_EQ(i.user_lists.focus, (Texts{"a", "b", "a"}));
       }},
      {"flags in table order, whatever the option order",
       {{"yolo", true}, {"goal", goal_file}, {"full_auto", true}, {"no_index", true}},
       "x",
       "\nApplied CLI directives: --full-auto, --yolo",
       [](const Issue& i) {
         EXPECT_TRUE(i.full_auto);
         EXPECT_TRUE(i.yolo.get());
       }},
      {"a false flag sets only its own key",
       {{"goal", goal_file}, {"commit", false}},
       "x",
       "\nApplied CLI directives: --commit=false",
       [](const Issue& i) {
         EXPECT_FALSE(i.commit);
         EXPECT_FALSE(i.no_commit);
       }},
      {"#no-commit does not block the commit option",
       {{"goal", goal_file}, {"commit", true}},
       "x #no-commit",
       "\nApplied CLI directives: --commit",
       [](const Issue& i) {
         EXPECT_TRUE(i.commit);
         EXPECT_TRUE(i.no_commit);
       }},
      {"values show the member name in lower case",
       {{"goal", goal_file}, {"llm_family", "GEMINI"}, {"thinking", "fast"}},
       "x",
       "\nApplied CLI directives: thinking=fast, llm_family=gemini",
       [](const Issue& i) {
         EXPECT_EQ(i.thinking, ThinkingLevel::FAST);
         EXPECT_EQ(i.llm_family, LlmFamily::GEMINI);
       }},
      {"a #focus in the text drops the command-line patterns",
       {{"goal", goal_file}, {"focus", {"a"}}},
       "x #focus(src/**)",
       std::nullopt,
       [](const Issue& i) { EXPECT_EQ(i.user_lists.focus, (Texts{"src/**"})); }},
      {"one ignore pattern as a text",
       {{"goal", goal_file}, {"ignore", "build/**"}, {"no_test", nullptr}},
       "x #ignore(*.log)",
       std::nullopt,
       [](const Issue& i) { EXPECT_EQ(i.user_lists.ignore, (Texts{"*.log"})); }},
      {"ignore patterns reach the filter lists",
       {{"goal", goal_file}, {"ignore", "build/**"}, {"focus", json::Json::array()}},
       "x",
       "\nApplied CLI directives: ignore appended: build/**",
       [](const Issue& i) {
         EXPECT_EQ(i.ignore, (Texts{"build/**"}));
         EXPECT_EQ(i.user_lists.ignore, (Texts{"build/**"}));
         EXPECT_EQ(i.user_lists.focus, (Texts{"**"}));
       }},
      {"a bad value stops the merge; earlier rows stay, nothing printed",
       {{"goal", goal_file}, {"full_auto", true}, {"thinking", "lots"}, {"commit", true}},
       "x",
       std::nullopt,
       [](const Issue& i) {
         EXPECT_TRUE(i.full_auto);
         EXPECT_FALSE(i.commit);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    session().cli_options = c.options;
    goal(c.goal_text);
    app.printed.clear();
    log_.clear();
    goal_pipeline::merge_cli_directives_into_issue();
    if (c.applied) {
      EXPECT_THAT(app.printed, ElementsAre(Printed{*c.applied, "yellow", {}}));
    } else {
      EXPECT_TRUE(app.printed.empty());
    }
    c.check(issue());
  }
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("ERROR Error merging CLI directives")));
}

TEST_F(Preparation, BuildsTheRecordShowsTheGoalAndRefreshesTheFileList) {
  // With --no-index: the index refresh itself is covered by the indexing tests.
  for (const bool goal_session : {false, true}) {
    SCOPED_TRACE(goal_session ? "--goal session" : "plain session");
    write_file(dir_.path() / "src" / "main.py", "print(1)\n");
    session().cli_options = {{"no_index", true}, {"full_auto", true}};
    if (goal_session) session().cli_options["goal"] = "goals.md";
    goal("old goal #yolo");
    get_workflow_state().approved_shell_commands = {"make"};
    get_workflow_state().approved_mcp_invocations = {{"s", "t", "{}", "{}"}};
    const std::shared_ptr<Issue> old_record = get_workflow_state().issue;
    app.printed.clear();
    app.calls.clear();

    run(goal_pipeline::prep_system("  Add caching #commit \n"));

    EXPECT_FALSE(old_record->yolo.get());
    EXPECT_TRUE(get_workflow_state().approved_shell_commands.empty());
    EXPECT_TRUE(get_workflow_state().approved_mcp_invocations.empty());
    EXPECT_NE(get_workflow_state().issue, old_record);
    EXPECT_EQ(issue().goal, "Add caching");
    EXPECT_TRUE(issue().commit);
    EXPECT_EQ(issue().full_auto, goal_session);
    EXPECT_FALSE(issue().prev_goal_context.has_value());
    EXPECT_THAT(get_project_state().project_files, Contains("src/main.py"));
    EXPECT_EQ(app.calls.back(), (Call{"disable_input", "Updating codebase index"}));
    std::vector<Printed> expected;
    if (goal_session) expected.push_back({"\nApplied CLI directives: --full-auto", "yellow", {}});
    expected.push_back({"\nWorking on the following goal:\n", "green", {}});
    expected.push_back({"---\n\nAdd caching #commit\n\n---", "markdown", {}});
    expected.push_back({"\nSkipping codebase indexing due to --no-index flag.", "yellow", {}});
    EXPECT_EQ(app.printed, expected);
  }
  EXPECT_THAT(log_.lines(), Contains("INFO ==PREP_SYSTEM=="));
}

TEST_F(Preparation, ContinuingSummarisesThePreviousGoalWhenItsFileExists) {
  struct Case {
    std::string name;
    std::optional<std::string> context_file;
    std::optional<std::string> summary;
  };
  for (const Case& c : {Case{"no context file", std::nullopt, std::nullopt},
                        Case{"a context file", "## Goal\nOld work", "Did old work."}}) {
    SCOPED_TRACE(c.name);
    if (c.context_file) {
      write_file(dir_.path() / PREV_GOAL_CONTEXT_FILE, *c.context_file);
      models.summaries.push_back(*c.summary);
    }
    app.calls.clear();
    run(goal_pipeline::prep_system("Go on", /*continue_previous=*/true));
    EXPECT_EQ(issue().prev_goal_context, c.summary);
    EXPECT_THAT(app.calls, Contains(Call{"disable_input", "Summarising previous goal context"}));
    EXPECT_TRUE(models.summaries.empty());
  }
}

TEST_F(Preparation, AnUninitialisedProjectIsSetUpFirstAndPreparationGoesOn) {
  // The .vilmeprc a settings command leaves does not count as a set-up.
  std::filesystem::remove(dir_.path() / PROJECT_IGNORE_FILE);
  session().auth.user_id.reset();  // the set-up refuses, preparation still goes on
  run(goal_pipeline::prep_system("Add caching"));
  const std::string out = app.printed_text();
  const std::vector<std::string> in_order = {
      "\nVilmep has not been initialised for this codebase.",
      "Initialisation will now begin which might take some time, please be patient, this only "
      "needs to be done once.",
      "You must be logged in to execute /init command.",
      "\nWorking on the following goal:\n",
  };
  std::size_t at = 0;
  for (const std::string& part : in_order) {
    const std::size_t found = out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found + part.size();
  }
}

TEST_F(Preparation, EpicContextIsKeptOnlyWhenNotBlank) {
  struct Case {
    std::optional<std::string> epic_text;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {{std::nullopt, std::nullopt},
                                   {"", std::nullopt},
                                   {" \n\t", std::nullopt},
                                   {" Epic \n", " Epic \n"}};
  for (const Case& c : cases) {
    goal("x");
    goal_pipeline::attach_epic_context(c.epic_text);
    EXPECT_EQ(issue().epic_text, c.stored) << c.epic_text.value_or("(none)");
  }
}

TEST_F(Preparation, ResetClearsTheGoalsAuthorisations) {
  goal("x #yolo");
  get_workflow_state().approved_shell_commands = {"make", "ls"};
  get_workflow_state().approved_mcp_invocations = {{"s", "t", "{}", "{}"}};
  goal_pipeline::reset_goal_authorizations();
  EXPECT_FALSE(issue().yolo.get());
  EXPECT_TRUE(get_workflow_state().approved_shell_commands.empty());
  EXPECT_TRUE(get_workflow_state().approved_mcp_invocations.empty());
}

}  // namespace
}  // namespace vilmep::testing
