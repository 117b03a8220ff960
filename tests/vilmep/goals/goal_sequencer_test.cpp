// The goal sequencer: open goals run one after another through a scripted goal workflow, with
// the goals file ticked after each success and the real epic summary behind scripted models.
#include "vilmep/goals/goal_sequencer.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/aio/aio.hpp"

#include "vilmep/goals/goals_file_reader.hpp"
#include "vilmep/session/project_lock.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/scripted_providers.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The goal workflow, scripted: each goal's outcome by its text ("success" when not listed; none
// leaves `goal_status` unset, as a workflow that stops before running does).
struct ScriptedPipeline {
  // One entry per workflow call, pushed before the outcome is settled, so a goal that fails, is
  // cancelled or ends without a status is still listed. The defaulted equality lets a test compare
  // the whole list at once, and an unset `epic_text` differs from an empty one.
  struct Run {
    std::string text;
    std::optional<std::string> epic_text;
    bool operator==(const Run&) const = default;
  };
  std::map<std::string, std::optional<GoalStatus>> outcomes;
  std::string waits_forever;  // the text of a goal whose workflow never ends unless cancelled
  // Called after the run is recorded and before its status is set, so a file edit made here is in
  // place by the time the sequencer learns how the goal ended.
  std::function<void(const std::string&)> while_running;  // what the user does during a goal
  std::vector<Run> runs;

  // The texts come by value, so the coroutine frame owns them while it is suspended. The pipeline
  // is held by a plain pointer and has to outlive the run.
  static aio::Awaitable<void> run(ScriptedPipeline* self, std::string text,
                                  std::optional<std::string> epic_text) {
    WorkflowState& workflow = get_workflow_state();
    // Clears the status of the goal before, so that whatever is read during or after this run
    // comes from this run.
    workflow.goal_status.reset();
    self->runs.push_back({text, epic_text});
    if (self->while_running) self->while_running(text);
    if (text == self->waits_forever) {
      try {
        // Nothing sets this event, so cancellation is the way out of the wait.
        aio::Event never;
        co_await never.wait();
      } catch (const aio::Cancelled&) {
        // The status has to be set before the exception leaves. Without the rethrow, control would
        // drop to the lookup below, which would replace CANCELLED with SUCCESS for an unlisted
        // goal.
        workflow.goal_status = GoalStatus::CANCELLED;
        throw;
      }
    }
    // `find` keeps an unlisted goal apart from one listed with no status. Indexing the map would
    // insert an empty optional for the unlisted goal and turn its default success into a missing
    // status.
    const auto it = self->outcomes.find(text);
    workflow.goal_status = it == self->outcomes.end() ? GoalStatus::SUCCESS : it->second;
    co_return;
  }

  // The lambda is a plain function that calls the static coroutine, so the coroutine frame does
  // not refer to the lambda or its capture. What has to stay alive during a run is the pipeline
  // itself.
  GoalSequencerServices services() {
    return {[this](std::string text, std::optional<std::string> epic_text) {
      return run(this, std::move(text), std::move(epic_text));
    }};
  }
};

// Tests that expect an untouched file compare it with this constant byte for byte, so the blank
// lines and the final newline matter.
constexpr const char* kThreeGoals =
    "# ===EPIC===\n\nThe epic\n\n# ===GOAL===\n- [ ] **Complete**\n\nA\n\n# ===GOAL===\n"
    "- [ ] **Complete**\n\nB\n\n# ===GOAL===\n- [ ] **Complete**\n\nC\n";

class GoalSequencerTest : public BackendTest {
 protected:
  GoalSequencerTest() {
    sequencer_ = pipeline_.services();
    sign_in(std::chrono::hours(1));
  }

  // Writes `text` as the goals file and reads it into a goal set.
  std::shared_ptr<Json> load(const std::string& text) {
    write_file(file_, text);
    return std::make_shared<Json>(goals_file_reader(file_));
  }

  // Runs the sequencer to its end, and lets its exceptions through to the test. The set is shared,
  // so the caller sees the complete flags written during the run. Without a filename, the set is
  // run with no goals file behind it.
  EpicIterationStatus sequence(std::shared_ptr<Json> goal_set, std::optional<fs::path> filename) {
    return run(goal_sequencer(sequencer_, std::move(goal_set), std::move(filename)));
  }

  // Picks out the red lines the sequencer prints itself, with their style, in the order printed.
  std::vector<Printed> failure_lines() const {
    std::vector<Printed> lines;
    for (const Printed& p : app_.printed) {
      // With a start position of 0, `rfind` can match at index 0 alone, which makes this a prefix
      // test.
      if (p.text.rfind("Failed to complete goal: ", 0) == 0) lines.push_back(p);
    }
    return lines;
  }

  // The flags in set order. Each goal must already carry a boolean there, as goals read by `load`
  // do.
  static std::vector<bool> complete_flags(const Json& goal_set) {
    std::vector<bool> flags;
    for (const Json& goal : goal_set["goals"])
      flags.push_back(goal["complete"].get<bool>());
    return flags;
  }

  // Tests may point this elsewhere before calling `load`, which writes to whatever path it holds.
  fs::path file_ = dir_ / ".vilmep" / "epic.md";
  ScriptedPipeline pipeline_;
  // Declared after `pipeline_`, and so destroyed before it, because the services keep a pointer to
  // the pipeline.
  GoalSequencerServices sequencer_;
};

// A succeeds, B fails and C is left alone, so there are two runs and one tick.
TEST_F(GoalSequencerTest, StopsAtTheFirstGoalThatFails) {
  pipeline_.outcomes["B"] = GoalStatus::FAILURE;
  const std::shared_ptr<Json> goal_set = load(kThreeGoals);
  EXPECT_EQ(sequence(goal_set, file_), EpicIterationStatus::FAILED);

  EXPECT_EQ(pipeline_.runs,
            (std::vector<ScriptedPipeline::Run>{{"A", "The epic"}, {"B", "The epic"}}));
  EXPECT_EQ(complete_flags(*goal_set), (std::vector<bool>{true, false, false}));
  // A tick replaces the status line with ` - [X] **Complete**`, leading space included, and leaves
  // the other lines as they were. B stays open, so a later load starts there.
  EXPECT_EQ(read_file(file_),
            "# ===EPIC===\n\nThe epic\n\n# ===GOAL===\n - [X] **Complete**\n\nA\n\n# ===GOAL===\n"
            "- [ ] **Complete**\n\nB\n\n# ===GOAL===\n- [ ] **Complete**\n\nC\n");
  EXPECT_THAT(failure_lines(), IsEmpty()) << "the workflow's own red line gave the cause";
  // One goal, C, is left behind the failed one, hence the singular wording. The file lies in
  // `.vilmep`, so its bare name is enough for the command.
  EXPECT_EQ(app_.printed.back(),
            (Printed{"\nThe next goal was not run. Fix the cause, then run /load-goals epic.md "
                     "again: goals ticked complete are skipped.",
                     "yellow",
                     {}}));
}

// The printed argument has to work when pasted back into the command. A file in `.vilmep` goes by
// its bare name, so `plan.md` in the project directory needs `./` to be told apart. A path with a
// space or an apostrophe is quoted as a shell would want it: the quote is closed, an escaped
// apostrophe added, and the quote opened again.
TEST_F(GoalSequencerTest, TheStopLineNamesTheFileAsLoadGoalsTakesIt) {
  struct Case {
    fs::path file;
    std::string argument;
  };
  const std::vector<Case> cases = {
      {dir_ / ".vilmep" / "epic.md", "epic.md"},
      {dir_ / "plan.md", "./plan.md"},
      {dir_ / "docs" / "it's mine.md", R"('docs/it'\''s mine.md')"},
  };
  pipeline_.outcomes["A"] = GoalStatus::FAILURE;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    file_ = c.file;
    EXPECT_EQ(sequence(load("# ===GOAL===\n- [ ] **Complete**\nA\n"), file_),
              EpicIterationStatus::FAILED);
    // The set holds a single goal, so nothing was left unrun and the sentence about the next goal
    // is absent. Lines pile up over the cases, which is why the last one is checked.
    EXPECT_EQ(app_.printed.back(), (Printed{"\nFix the cause, then run /load-goals " + c.argument +
                                                " again: goals ticked complete are skipped.",
                                            "yellow",
                                            {}}));
  }
}

// A workflow that ends without a status printed no cause, so here the sequencer names the goal
// itself. B and C remain, which gives "2 goals", and with no filename there is no command to
// suggest.
TEST_F(GoalSequencerTest, AGoalWithoutAStatusHasNotSucceeded) {
  pipeline_.outcomes["A"] = std::nullopt;
  const std::shared_ptr<Json> goal_set = load(kThreeGoals);
  EXPECT_EQ(sequence(goal_set, std::nullopt), EpicIterationStatus::FAILED);
  EXPECT_EQ(pipeline_.runs.size(), 1u);
  EXPECT_EQ(complete_flags(*goal_set), (std::vector<bool>{false, false, false}));
  EXPECT_THAT(failure_lines(), ElementsAre(Printed{"Failed to complete goal: A", "red", {}}));
  EXPECT_EQ(app_.printed.back(), (Printed{"\nThe next 2 goals were not run.", "yellow", {}}));
}

TEST_F(GoalSequencerTest, RunsTheOpenGoalsOfTheFileAsItStands) {
  // The set was read when A was complete; A's status line was reset by hand since, B's was
  // removed, C and D are open: the file decides.
  const std::shared_ptr<Json> goal_set = load(
      "# ===GOAL===\n- [x] **Complete**\nA\n# ===GOAL===\n\n# ===GOAL===\nC\n# ===GOAL===\n- [ ] "
      "**Complete**\nD");
  write_file(file_,
             "# ===GOAL===\n- [ ] **Complete**\nA\n# ===GOAL===\n\n# ===GOAL===\nC\n"
             "# ===GOAL===\n- [ ] **Complete**\nD");
  EXPECT_EQ(sequence(goal_set, file_), EpicIterationStatus::SUCCESS);

  EXPECT_EQ(pipeline_.runs, (std::vector<ScriptedPipeline::Run>{
                                {"A", std::nullopt}, {"C", std::nullopt}, {"D", std::nullopt}}));
  // Three flags for four sections: the reader drops the empty section, so the set holds A, C and
  // D.
  EXPECT_EQ(complete_flags(*goal_set), (std::vector<bool>{true, true, true}));
  // The empty section stays as it was. C had no status line and gets one right below its marker,
  // and D still ends without a newline.
  EXPECT_EQ(read_file(file_),
            "# ===GOAL===\n - [X] **Complete**\nA\n# ===GOAL===\n\n# ===GOAL===\n - [X] "
            "**Complete**\nC\n# ===GOAL===\n - [X] **Complete**\nD");
  EXPECT_THAT(failure_lines(), IsEmpty());
}

TEST_F(GoalSequencerTest, EditsOfTheFileDuringARunCountAndGoalsAreTickedByText) {
  // While A runs, the user inserts Z above it, ticks B by hand and appends D.
  struct Case {
    std::string name;
    std::optional<GoalStatus> z_outcome;
    std::vector<std::string> runs;
    std::string file_after;
  };
  const std::string edited_head = "# ===GOAL===\n- [ ] **Complete**\nZ\n";
  // A was the first section when it started and is the second when it ends, so a tick by position
  // would land on Z. After A, the search starts from the top of the edited file: Z is next, B is
  // skipped as ticked by hand and keeps its small x, and D is found although the set did not have
  // it. When Z fails, C and D stay open.
  const std::vector<Case> cases = {
      {"the inserted goal fails",
       GoalStatus::FAILURE,
       {"A", "Z"},
       edited_head + "# ===GOAL===\n - [X] **Complete**\nA\n# ===GOAL===\n- [x] **Complete**\nB\n"
                     "# ===GOAL===\n- [ ] **Complete**\nC\n# ===GOAL===\n- [ ] **Complete**\nD\n"},
      {"every goal succeeds",
       GoalStatus::SUCCESS,
       {"A", "Z", "C", "D"},
       "# ===GOAL===\n - [X] **Complete**\nZ\n"
       "# ===GOAL===\n - [X] **Complete**\nA\n# ===GOAL===\n- [x] **Complete**\nB\n"
       "# ===GOAL===\n - [X] **Complete**\nC\n# ===GOAL===\n - [X] **Complete**\nD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipeline_.runs.clear();
    pipeline_.outcomes["Z"] = c.z_outcome;
    const std::shared_ptr<Json> goal_set = load(
        "# ===GOAL===\n- [ ] **Complete**\nA\n# ===GOAL===\n- [ ] **Complete**\nB\n"
        "# ===GOAL===\n- [ ] **Complete**\nC\n");
    pipeline_.while_running = [&](const std::string& text) {
      // The edit is made once per run. Writing the file again during a later goal would wipe out
      // the ticks made since.
      if (text != "A") return;
      write_file(file_, edited_head +
                            "# ===GOAL===\n- [ ] **Complete**\nA\n# ===GOAL===\n- [x] "
                            "**Complete**\nB\n# ===GOAL===\n- [ ] **Complete**\nC\n"
                            "# ===GOAL===\n- [ ] **Complete**\nD\n");
    };
    sequence(goal_set, file_);
    std::vector<std::string> ran;
    for (const ScriptedPipeline::Run& run : pipeline_.runs)
      ran.push_back(run.text);
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(read_file(file_), c.file_after);
  }
}

TEST_F(GoalSequencerTest, AGoalsFileRunsInOneProgramAtATime) {
  const std::shared_ptr<Json> goal_set = load(kThreeGoals);
  // Stands in for another program and must stay in scope until the sequencer returns. It is taken
  // in this same process, so the lock has to turn away a second taker here too.
  const std::optional<ProjectLock> elsewhere =
      ProjectLock::try_take(dir_.path(), goals_run_lock_path(file_));
  ASSERT_TRUE(elsewhere);
  // A file in use gives STOPPED rather than FAILED, since no goal was tried.
  EXPECT_EQ(sequence(goal_set, file_), EpicIterationStatus::STOPPED);
  EXPECT_THAT(pipeline_.runs, IsEmpty());
  EXPECT_EQ(read_file(file_), kThreeGoals);
  EXPECT_THAT(app_.printed, ::testing::Contains(
                                Printed{"\nThe goals file " + file_.string() +
                                            " is being run by another Vilmep; it is not run twice.",
                                        "yellow",
                                        {}}));
}

TEST_F(GoalSequencerTest, NothingOpenMeansNothingRunsOrChanges) {
  // The epic of 2500 characters is over the limit and would need a summary if a goal were to run.
  // With nothing open, the model must not be called at all.
  const std::shared_ptr<Json> goal_set =
      load("# ===EPIC===\n" + std::string(2500, 'e') + "\n# ===GOAL===\n- [X] **Complete**\nA\n");
  write_file(file_, "# ===GOAL===\n- [x] **Complete**\nA\n");
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("Summary"); });

  EXPECT_EQ(sequence(goal_set, file_), EpicIterationStatus::SUCCESS);
  EXPECT_THAT(pipeline_.runs, IsEmpty());
  EXPECT_THAT(providers.calls(), IsEmpty());
  struct stat after {};
  ASSERT_EQ(::stat(file_.c_str(), &after), 0);
  // A rewrite through a new file could leave equal text behind, which the comparison of contents
  // would miss. A changed inode number would give it away.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(read_file(file_), "# ===GOAL===\n- [x] **Complete**\nA\n");
}

TEST_F(GoalSequencerTest, HandsEveryGoalTheEpicTextOfTheRun) {
  struct Case {
    const char* name;
    Json extra;  // members added to a set of two open goals
    std::optional<std::string> epic_text;
    std::size_t summaries;
  };
  std::string at_limit;
  for (int i = 0; i < 2000; ++i)
    at_limit += "\xc3\xa9";  // 2000 characters, 4000 bytes
  // `text` wins over `epic` unless it is blank or not a string, and it is handed on with its outer
  // spaces. The limit is 2000 characters, itself included, and is not counted in bytes: 4000 bytes
  // pass as they are, while one more character brings a summary, which arrives trimmed.
  const std::vector<Case> cases = {
      {"no epic", Json::object(), std::nullopt, 0},
      {"blank text and epic", Json{{"text", " \n"}, {"epic", "\t"}}, std::nullopt, 0},
      {"text before epic", Json{{"text", "  T  "}, {"epic", "E"}}, "  T  ", 0},
      {"epic when text is not a string", Json{{"text", 5}, {"epic", "E"}}, "E", 0},
      {"exactly the limit", Json{{"epic", at_limit}}, at_limit, 0},
      {"one character over", Json{{"epic", at_limit + "x"}}, "Short epic.", 1},
  };
  for (const Case& c : cases) {
    pipeline_.runs.clear();
    ScriptedProviders providers(
        [](const ProviderCallRecord&) { return answer("  Short epic.\n"); });
    auto goal_set =
        std::make_shared<Json>(Json{{"goals", {Json{{"text", "A"}}, Json{{"text", "B"}}}}});
    goal_set->update(c.extra);
    EXPECT_EQ(sequence(goal_set, std::nullopt), EpicIterationStatus::SUCCESS) << c.name;
    EXPECT_EQ(pipeline_.runs,
              (std::vector<ScriptedPipeline::Run>{{"A", c.epic_text}, {"B", c.epic_text}}))
        << c.name;
    // Two goals run but at most one summary is made, so it is written once and shared by the whole
    // run.
    EXPECT_EQ(providers.calls().size(), c.summaries) << c.name;
    if (c.extra.contains("epic")) {
      // The summary goes to the workflow alone; the set keeps the full epic.
      EXPECT_EQ((*goal_set)["epic"], c.extra["epic"]) << c.name;
    }
  }
}

TEST_F(GoalSequencerTest, AFailedSummaryEndsTheRunBeforeAnyGoal) {
  ScriptedProviders providers([](const ProviderCallRecord&) { return answer("   "); });
  const std::shared_ptr<Json> goal_set = load(kThreeGoals);
  (*goal_set)["epic"] = std::string(2001, 'e');
  // The epic in the file is short, so it is the overlong one in the set that asks for a summary. A
  // blank answer is an error thrown to the caller, not a FAILED status.
  EXPECT_THROW(sequence(goal_set, file_), std::invalid_argument);
  EXPECT_THAT(pipeline_.runs, IsEmpty());
  EXPECT_EQ(read_file(file_), kThreeGoals);
}

TEST_F(GoalSequencerTest, CancellationPassesThroughAndKeepsEarlierTicks) {
  pipeline_.waits_forever = "B";
  const std::shared_ptr<Json> goal_set = load(kThreeGoals);
  bool cancelled = false;
  // The lambda captures nothing and takes what it needs as arguments. Captures live in the lambda
  // object and not in the coroutine frame, so they would dangle in a coroutine that outlived its
  // lambda.
  run([](std::shared_ptr<Json> set, fs::path file, ScriptedPipeline* pipeline,
         bool* cancelled) -> aio::Awaitable<void> {
    aio::Task<EpicIterationStatus> task =
        aio::spawn(goal_sequencer(pipeline->services(), set, file), "goals");
    // Two runs mean that A is done and B has begun. Nothing suspends between recording B and its
    // wait on the event, so the cancel reaches B while it waits.
    while (pipeline->runs.size() < 2)
      co_await aio::yield_now();
    task.cancel();
    // Awaiting the task lets the cancellation unwind to its end and shows that it comes out as an
    // exception, not as a returned status.
    try {
      co_await task;
    } catch (const aio::Cancelled&) {
      *cancelled = true;
    }
  }(goal_set, file_, &pipeline_, &cancelled));

  EXPECT_TRUE(cancelled);
  EXPECT_EQ(session().workflow.goal_status, GoalStatus::CANCELLED);
  EXPECT_EQ(pipeline_.runs.size(), 2u);
  EXPECT_EQ(complete_flags(*goal_set), (std::vector<bool>{true, false, false}));
  EXPECT_EQ(read_file(file_),
            "# ===EPIC===\n\nThe epic\n\n# ===GOAL===\n - [X] **Complete**\n\nA\n\n# ===GOAL===\n"
            "- [ ] **Complete**\n\nB\n\n# ===GOAL===\n- [ ] **Complete**\n\nC\n");
  EXPECT_THAT(failure_lines(), IsEmpty());
}

TEST_F(GoalSequencerTest, RefusesInvalidSetsAndAMissingWorkflow) {
  EXPECT_THROW(sequence(std::make_shared<Json>(Json{{"goals", {Json{{"text", ""}}}}}), {}),
               GoalValidationError);
  EXPECT_THROW(sequence(nullptr, {}), GoalValidationError);
  EXPECT_THAT(pipeline_.runs, IsEmpty());

  // The set below is valid, so the error can come from the missing workflow alone.
  sequencer_ = {};
  EXPECT_THROW(sequence(std::make_shared<Json>(Json{{"goals", {Json{{"text", "A"}}}}}), {}),
               std::runtime_error);
}

}  // namespace
}  // namespace vilmep::testing
