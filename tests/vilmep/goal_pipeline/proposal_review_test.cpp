// The plan step of a goal against the real solution planner and file picker with scripted
// models: the Y/G/P review paths, acceptance into the goal record and cancellation.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/goal_pipeline/goal_runners.hpp"
#include "vilmep/session/project_notes.hpp"

#include "tests/support/cancel_once.hpp"
#include "tests/vilmep/goal_pipeline/runner_test_support.hpp"

namespace vilmep::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Texts = std::vector<std::string>;

// Runs the solution planner on a goal with queued model plans, key presses and typed text, then
// compares the printed lines, the model prompts and the goal record with what each path should
// leave behind. A case table drives one shared fixture, so each pass installs a fresh goal,
// refills the queues and drops what the application recorded before it starts the planner. Two
// separate tests cover a goal edit whose prefill fails and a cancellation while the menu waits for
// a key.
constexpr const char* kMenuQuestion = "\nDo you accept the proposal?";

class ProposalReview : public RunnerTest {
 public:
  // Filters by the Proposal response format, so file picker requests are left out, and sees only
  // calls made since the last forget_calls. Index 1 is therefore the prompt of the current case's
  // second plan.
  Texts planner_prompts() const {
    Texts prompts;
    for (const ProviderCallRecord& call : calls_for(reply_schemas::Proposal()))
      prompts.push_back(call.prompt);
    return prompts;
  }
};

TEST_F(ProposalReview, EveryPathEndsWithTheShownPlanAccepted) {
  struct Case {
    std::string name;
    bool auto_accept;
    Texts raw_choices;  // delivered before the scripted ones, offered or not
    Texts choices;
    Texts inputs;
    Texts picks;  // the file selection after a goal edit
    // Lines that must appear somewhere in the output; their order and further lines are not
    // checked.
    std::vector<Printed> shown;
    std::size_t menus;
    bool revised;  // the second plan is the accepted one
    Texts files;
    // Gets the fixture as an argument, so the lambdas in the table need no captures; null means no
    // extra checks.
    std::function<void(ProposalReview&)> check;
  };
  const json::Json first = plan("First plan.", 3, {"src/b.py"});
  // gone.py is not among the fixture's project files, so it must be missing from the accepted file
  // list: docs/x.md plus this plan gives docs/x.md and src/a.py.
  const json::Json second = plan("Second plan.", 5, {"src/a.py", "gone.py"});
  const std::vector<Case> cases = {
      {"full-auto",
       true,
       {},
       {},
       {},
       {},
       {{"\nHere's the proposed implementation:\n", "bold", {}},
        {"---\n\nFirst plan.\n\n---", "markdown", {}},
        {"\nProposal auto-accepted in #full-auto mode.", "yellow", {}}},
       0,
       false,
       {"docs/x.md", "src/b.py"},
       nullptr},
      {"Y accepts the first plan",
       false,
       {},
       {"y"},
       {},
       {},
       {{"  (Y) Proceed with writing code", "green", {}},
        {"      (If they conflict, goal overrides feedback)", "white", {}},
        {"\nCtrl+R to reset.", "white", {}}},
       1,
       false,
       {"docs/x.md", "src/b.py"},
       [](ProposalReview& t) {
         // RunnerApp records a raw key as "raw", so this entry can only come from a choice that
         // went through the offered keys.
         EXPECT_THAT(t.app.calls, Contains(Call{"get_choice", "y,g,p"}));
       }},
      {"an unknown key shows the menu again",
       false,
       {"x"},
       {"y"},
       {},
       {},
       {{"\nInvalid input. Please enter 'Y', 'G' or 'P'.", "red", {}}},
       2,
       false,
       {"docs/x.md", "src/b.py"},
       nullptr},
      {"P sends the previous plan and the feedback",
       false,
       {},
       {"p", "y"},
       {"Use Redis."},
       {},
       {{"\nFeedback:", "bold", {}},
        {"Use Redis.", "blue", {}},
        {"\nHere's a revised proposal:\n", "bold", {}},
        {"---\n\nSecond plan.\n\n---", "markdown", {}}},
       2,
       true,
       {"docs/x.md", "src/a.py"},
       [](ProposalReview& t) {
         const Texts prompts = t.planner_prompts();
         ASSERT_EQ(prompts.size(), 2u);
         EXPECT_THAT(prompts[1], HasSubstr("First plan."));
         EXPECT_THAT(prompts[1], HasSubstr("Use Redis."));
         EXPECT_THAT(
             t.app.calls,
             Contains(Call{"enable_input", "Enter your feedback (Ctrl+S/Ctrl+Enter to submit)"}));
       }},
      {"G edits the goal, picks files again and plans from the goal alone",
       false,
       {},
       {"g", "y"},
       {"Add a Redis cache"},
       {"src/b.py"},
       {{"\nPlease edit the goal (Ctrl+S/Ctrl+Enter to submit, Ctrl+R to reset):", "default", {}},
        {"\nUpdated goal:\n", "green", {}},
        {"---\n\nAdd a Redis cache\n\n---", "markdown", {}},
        {"\nHere's the revised proposal:\n", "green", {}}},
       2,
       true,
       {"src/b.py", "src/a.py"},
       [](ProposalReview& t) {
         const Texts prompts = t.planner_prompts();
         ASSERT_EQ(prompts.size(), 2u);
         // Unlike the P path, a goal edit must not carry the rejected plan into the next prompt.
         EXPECT_THAT(prompts[1], Not(HasSubstr("First plan.")));
         EXPECT_THAT(prompts[1], HasSubstr("Add a Redis cache"));
         // The box is prefilled with the goal without its #commit directive.
         EXPECT_EQ(t.app.box_at_wait, Texts{"Add caching"});
         EXPECT_THAT(t.app.calls,
                     Contains(Call{"disable_input", "Recompiling list of relevant files"}));
         EXPECT_EQ(t.issue().clarified_goal, "Add a Redis cache");
         // The answers seeded before the run belong to the old goal, so the edit has to clear
         // them.
         EXPECT_EQ(t.issue().clarification, std::vector<Clarification>{});
         EXPECT_EQ(get_workflow_state().last_goal, "Add a Redis cache");
         EXPECT_EQ(load_last_goal(), "Add a Redis cache");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    goal("Add caching #commit");
    issue().files = {"docs/x.md"};
    issue().clarification = std::vector<Clarification>{{"Size?", "100"}};
    models.plans = {first};
    if (c.revised) models.plans.push_back(second);
    // Only the goal edit picks files again. Its selection replaces docs/x.md, and the plan's
    // src/a.py is then added after src/b.py.
    if (!c.picks.empty()) models.selections.push_back(c.picks);
    app.raw_choices = {c.raw_choices.begin(), c.raw_choices.end()};
    app.choices = {c.choices.begin(), c.choices.end()};
    app.inputs = {c.inputs.begin(), c.inputs.end()};
    app.printed.clear();
    app.calls.clear();
    app.box_at_wait.clear();
    // The providers keep their calls across cases; without this, the prompt counts would include
    // earlier passes.
    forget_calls();

    run(goal_pipeline::run_solution_planner(c.auto_accept));

    // An empty queue shows that the planner asked for each scripted plan, so a revision was really
    // requested.
    EXPECT_TRUE(models.plans.empty());
    for (const Printed& line : c.shown)
      EXPECT_TRUE(printed(line)) << line.text;
    // One menu is printed per key read: "x" then "y" gives 2, a lone "y" gives 1, and full-auto
    // gives 0.
    EXPECT_EQ(count_printed(kMenuQuestion), c.menus);
    ASSERT_TRUE(issue().proposal.has_value());
    const json::Json& accepted = c.revised ? second : first;
    const auto accepted_text = accepted["text"].get<std::string>();
    EXPECT_EQ(issue().proposal->text, accepted_text);
    EXPECT_EQ(issue().dev_time, accepted["dev_time"].get<std::int64_t>());
    EXPECT_EQ(issue().files, c.files);
    EXPECT_EQ(read_file(dir_.path() / LAST_PROPOSAL_FILE), accepted_text);
    EXPECT_EQ(get_workflow_state().input_mode, InputMode::COMMAND);
    if (c.check) c.check(*this);
  }
}

TEST_F(ProposalReview, AFailedPrefillStillWaitsForTheEditedGoal) {
  goal("Add caching");
  // The fixture points this at its input box; null makes the prefill fail while the scripted input
  // can still be delivered.
  app.input = nullptr;
  models.plans = {plan("First plan.", 3), plan("Second plan.", 4)};
  models.selections.push_back(Texts{"src/a.py"});
  app.choices = {"g", "y"};
  app.inputs = {"Add a cache"};
  run(goal_pipeline::run_solution_planner(false));
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("ERROR Could not prefill input field")));
  EXPECT_EQ(issue().clarified_goal, "Add a cache");
  // 4 is the second plan's time, so planning went on with the edited goal after the logged error.
  EXPECT_EQ(issue().dev_time, 4);
}

TEST_F(ProposalReview, CancellingAtTheMenuAcceptsNothing) {
  goal("Add caching");
  models.plans = {plan("First plan.", 3)};
  // No key is scripted, so the menu stays waiting and the cancellation arrives before a choice is
  // made.
  app.block_when_unscripted = true;
  // Turns true once the menu's request for a key is recorded, which places the cancellation after
  // the plan was shown.
  const auto asked = [&] {
    return std::count(app.calls.begin(), app.calls.end(), Call{"get_choice", "y,g,p"}) == 1;
  };
  EXPECT_TRUE(run(cancel_once(goal_pipeline::run_solution_planner(false), asked)));
  EXPECT_FALSE(issue().proposal.has_value());
  EXPECT_FALSE(issue().dev_time.has_value());
}

}  // namespace
}  // namespace vilmep::testing
