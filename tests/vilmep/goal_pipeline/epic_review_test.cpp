// The epic step against the real epic planner, file picker and goals-file writer with scripted
// models: the screen, the Y/E/F review paths, the directives question, the epic map and the
// goals file, and cancellation.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/goal_pipeline/epic_screen.hpp"
#include "vilmep/goal_pipeline/goal_runners.hpp"

#include "tests/support/cancel_once.hpp"
#include "tests/vilmep/goal_pipeline/runner_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using Texts = std::vector<std::string>;

const json::Json kFirstSet = json::parse(R"({"slug": "My Epic: Auth/Login page!", "goals": [
  {"short_desc": "Login", "text": "  Add login.\n", "dev_time": 4},
  {"short_desc": "Logout", "text": "Add logout.", "dev_time": 2}]})");
const json::Json kSecondSet = json::parse(R"({"slug": "auth", "goals": [
  {"short_desc": "All", "text": "Add login and logout.", "dev_time": 5}]})");

class EpicReview : public RunnerTest {
 public:
  EpicReview() {
    get_workflow_state().workflow_mode = WorkflowMode::EPIC;
    get_workflow_state().epic = json::Json::object();
  }

  Texts planner_prompts() const {
    Texts prompts;
    for (const ProviderCallRecord& call : calls_for(reply_schemas::EpicGoals()))
      prompts.push_back(call.prompt);
    return prompts;
  }

  fs::path goals_dir() const { return dir_.path() / VILMEP_DIR; }
};

TEST_F(EpicReview, FullAutoSavesTheFirstSetUnderTheCleanedSlugNeverReusingAName) {
  for (const char* name : {"Login-page.md", "Login-page_1.md"}) {
    SCOPED_TRACE(name);
    goal("Build auth #commit");
    get_workflow_state().epic = json::Json::object();
    models.goal_sets.push_back(kFirstSet);
    app.printed.clear();
    app.calls.clear();

    run(goal_pipeline::run_epic_planner(/*auto_accept=*/true));

    const fs::path file = goals_dir() / name;
    EXPECT_EQ(read_file(file),
              "# ===EPIC===\n\nBuild auth\n\n#commit\n\n# ===GOAL===\n- [ ] **Complete**\n\nAdd "
              "login.\n\n#commit\n\n# ===GOAL===\n- [ ] **Complete**\n\nAdd logout.\n\n#commit\n");
    EXPECT_EQ(get_workflow_state().epic, (json::Json{{"goals", kFirstSet["goals"]},
                                                     {"slug", "My Epic: Auth/Login page!"},
                                                     {"text", "Build auth"},
                                                     {"file", file.string()}}));
    EXPECT_EQ(app.printed, (std::vector<Printed>{
                               {"\nGenerated epic goals (My Epic: Auth/Login page!):", "bold", {}},
                               {"\n1. Login", "green", {}},
                               {"Add login.", "markdown", {}},
                               {"Developer time estimate: 4 hours", "blue", {}},
                               {"\n2. Logout", "green", {}},
                               {"Add logout.", "markdown", {}},
                               {"Developer time estimate: 2 hours", "blue", {}},
                               {"\nEpic goals auto-accepted in #full-auto mode.", "yellow", {}},
                               {"\nSaved epic goals to " + file.string(), "blue", {}}}));
    EXPECT_EQ(app.calls, (std::vector<Call>{{"disable_input", "Working on the epic"}}));
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
  }
}

TEST_F(EpicReview, ReviewPathsEndWithTheAcceptedSetAndTheUsersDirectives) {
  struct Case {
    std::string name;
    Texts raw_choices;
    Texts choices;
    Texts inputs;  // answers in order, the directives answer last
    bool revised;  // the second set is the accepted one
    std::string file_text;
    std::vector<Printed> shown;
    std::function<void(EpicReview&)> check;
  };
  const std::string first_file =
      "# ===EPIC===\n\nBuild auth\n\n# ===GOAL===\n- [ ] **Complete**\n\nAdd login.\n\n#commit\n"
      "#no-test\n\n# ===GOAL===\n- [ ] **Complete**\n\nAdd logout.\n\n#commit\n#no-test\n";
  const std::string second_file =
      "# ===EPIC===\n\nBuild auth\n\n# ===GOAL===\n- [ ] **Complete**\n\nAdd login and logout.\n";
  const std::vector<Case> cases = {
      {"Y, then directives mixed with words",
       {},
       {"y"},
       {"please #commit and #no-test now"},
       false,
       first_file,
       {{"\nDo you accept the generated goals?", "default", {}},
        {"  (Y) Save these goals", "green", {}},
        {"  (E) Edit the epic and regenerate", "yellow", {}},
        {"  (F) Give feedback and regenerate", "yellow", {}},
        {"\nEnter directives to apply to every goal (e.g. #commit):", "default", {}}},
       [](EpicReview& t) {
         EXPECT_THAT(t.app.calls, ::testing::Contains(Call{"get_choice", "y,e,f"}));
         EXPECT_THAT(t.app.calls,
                     ::testing::Contains(Call{
                         "enable_input", "Enter goal directives (Ctrl+S/Ctrl+Enter to submit)"}));
       }},
      {"an unknown key shows the menu again",
       {"x"},
       {"y"},
       {"#commit #no-test"},
       false,
       first_file,
       {{"\nInvalid input. Please enter 'Y', 'E' or 'F'.", "red", {}}},
       nullptr},
      {"F revises the current set with the feedback",
       {},
       {"f", "y"},
       {"Merge them.", "no directives"},
       true,
       second_file,
       {{"\nPlease provide feedback on the generated goals (Ctrl+S/Ctrl+Enter to submit):",
         "default",
         {}},
        {"\nFeedback:", "bold", {}},
        {"Merge them.", "blue", {}},
        {"\nGenerated epic goals (auth):", "bold", {}}},
       [](EpicReview& t) {
         const Texts prompts = t.planner_prompts();
         ASSERT_EQ(prompts.size(), 2u);
         EXPECT_THAT(prompts[1], HasSubstr("Merge them."));
         EXPECT_THAT(prompts[1], HasSubstr("Add logout."));
       }},
      {"E with an empty epic falls back to the epic as typed",
       {},
       {"e", "y"},
       {"", ""},
       true,
       second_file,
       {{"\nPlease edit the epic (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):", "default", {}},
        {"\nUpdated epic:\n", "green", {}}},
       [](EpicReview& t) {
         const Texts prompts = t.planner_prompts();
         ASSERT_EQ(prompts.size(), 2u);
         EXPECT_THAT(prompts[1], Not(HasSubstr("Add logout.")));
         EXPECT_EQ(t.app.box_at_wait.front(), "Build auth");
         EXPECT_EQ(t.issue().clarified_goal, "");
         EXPECT_EQ(get_workflow_state().last_goal, "");
         EXPECT_THAT(t.app.calls, ::testing::Contains(Call{"disable_input", "Updating the goals"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(goals_dir());
    goal("Build auth");
    issue().files = {"src/a.py"};
    get_workflow_state().epic = json::Json::object();
    models.goal_sets = {kFirstSet};
    if (c.revised) models.goal_sets.push_back(kSecondSet);
    models.selections.clear();
    models.selections.push_back(Texts{"src/a.py"});  // taken only by an edit
    app.raw_choices = {c.raw_choices.begin(), c.raw_choices.end()};
    app.choices = {c.choices.begin(), c.choices.end()};
    app.inputs = {c.inputs.begin(), c.inputs.end()};
    app.printed.clear();
    app.calls.clear();
    app.box_at_wait.clear();
    forget_calls();

    run(goal_pipeline::run_epic_planner(/*auto_accept=*/false));

    EXPECT_TRUE(models.goal_sets.empty());
    EXPECT_TRUE(app.inputs.empty());
    const std::string slug_file = c.revised ? "auth.md" : "Login-page.md";
    EXPECT_EQ(read_file(goals_dir() / slug_file), c.file_text);
    EXPECT_EQ(get_workflow_state().epic->at("text"), "Build auth");
    EXPECT_EQ(get_workflow_state().epic->at("goals"),
              (c.revised ? kSecondSet : kFirstSet).at("goals"));
    for (const Printed& line : c.shown)
      EXPECT_TRUE(printed(line)) << line.text;
    if (c.check) c.check(*this);
  }
}

TEST_F(EpicReview, CancellingAtTheChoiceWritesNoGoalsFile) {
  goal("Build auth");
  models.goal_sets.push_back(kFirstSet);
  app.block_when_unscripted = true;
  const auto asked = [&] {
    return std::count(app.calls.begin(), app.calls.end(), Call{"get_choice", "y,e,f"}) == 1;
  };
  EXPECT_TRUE(run(cancel_once(goal_pipeline::run_epic_planner(false), asked)));
  EXPECT_FALSE(fs::exists(goals_dir() / "Login-page.md"));
  EXPECT_EQ(get_workflow_state().epic, json::Json::object());
}

TEST_F(EpicReview, TheScreenShowsDefaultsForMissingFields) {
  struct Case {
    json::Json goal_set;
    std::vector<Printed> printed;
  };
  const std::vector<Case> cases = {
      {json::parse(R"({"slug": "s"})"), {{"\nGenerated epic goals (s):", "bold", {}}}},
      {json::parse(R"({"goals": [{"text": "\n Do it. \n"}]})"),
       {{"\nGenerated epic goals (epic-goals):", "bold", {}},
        {"\n1. ", "green", {}},
        {"Do it.", "markdown", {}},
        {"Developer time estimate: unknown hours", "blue", {}}}},
  };
  for (const Case& c : cases) {
    app.printed.clear();
    goal_pipeline::display_epic_goals(c.goal_set);
    EXPECT_EQ(app.printed, c.printed) << c.goal_set.dump();
  }
}

}  // namespace
}  // namespace vilmep::testing
