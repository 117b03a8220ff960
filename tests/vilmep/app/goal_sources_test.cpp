// Every way a goal reaches the workflow, against the real workflow and scripted models: a goal
// with nothing a reader sees besides its directives, or one too long for the models, is refused
// before any model call whichever way it came, and the same way with a real goal runs.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/aio/aio.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/app/headless_goal.hpp"
#include "vilmep/command_handlers/goal_cmd.hpp"
#include "vilmep/exceptions.hpp"
#include "vilmep/goals/goal_sequencer.hpp"
#include "vilmep/goals/goals_file_reader.hpp"
#include "vilmep/goals/start_goal.hpp"

#include "tests/vilmep/goal_pipeline/goal_workflow_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr const char* kControl = "Add a greeting #full-auto";

class GoalSources : public GoalWorkflowTest {
 public:
  GoalSources() {
    models_.plan = proposal_plan({"hello.txt"}, 3);
    models_.writes = {{"save_file", {{"filepath", "hello.txt"}, {"contents", "hi\n"}}}};
    models_.deltas = json::Json::array({delta("hello.txt", "Added the greeting.")});
    models_.epic_goals = {
        {"slug", "Greeting"},
        {"goals",
         json::Json::array(
             {{{"short_desc", "Greet"}, {"text", "Write the greeting."}, {"dev_time", 1}}})}};
    git_.init(root());
  }

  fs::path file(const std::string& name) const { return dir_.path() / name; }

  // The goal given by `--goal` in a file.
  void by_goal_option(const std::string& goal) {
    write_file(file("g.md"), goal);
    session().cli_options = json::Json{{"no_index", true}, {"goal", file("g.md").string()}};
    ::testing::internal::CaptureStderr();
    run_and_drain(headless_goal());
    ::testing::internal::GetCapturedStderr();
  }

  // The goal typed after /goal or /epic.
  void typed(const std::string& goal, WorkflowMode mode) {
    app_.inputs.push_back(goal);
    run_and_drain(command_handlers::goal_cmd(session_.command_context(), {}, mode));
  }

  // The goal as the only goal of a goals file the sequencer works through; answers whether the
  // file was left as it was (the goal not ticked).
  bool from_goals_file(const std::string& goal) {
    const std::string text = "# ===GOAL===\n- [ ] **Complete**\n\n" + goal + "\n";
    write_file(file("goals.md"), text);
    auto goal_set = std::make_shared<json::Json>(goals_file_reader(file("goals.md")));
    run_and_drain(goal_sequencer(goal_pipeline::sequencer_services(), goal_set, file("goals.md")));
    return read_file(file("goals.md")) == text;
  }

  // The goal the chat's model proposes, submitted as proposed. A proposal that is empty once its
  // control characters are gone is refused by the tool itself, which tells the model so
  // (`refused_by_tool`).
  void from_chat(const std::string& goal) {
    GoalLaunchServices services = goal_pipeline::goal_launch_services();
    services.chat_session = [](bool) -> aio::Awaitable<void> { co_return; };
    app_.inputs.push_back(goal);
    refused_by_tool = false;
    auto body = [&]() -> aio::Awaitable<void> {
      try {
        const std::string answer = co_await start_goal(goal, services);
        refused_by_tool = answer == kEmptyGoalProposal;
        app_.inputs.pop_back();
      } catch (const VilmepAbortChat&) {
      }
    };
    run_and_drain(body());
  }

  bool refused_by_tool = false;
};

struct Source {
  std::string name;
  std::function<void(GoalSources&, const std::string&)> run;
};

TEST_F(GoalSources, BadGoalsAreRefusedBeforeAnyModelCallFromEverySource) {
  std::string long_goal = "Add a greeting";
  for (int i = 0; i < 110000; ++i)
    long_goal += " word";
  const std::vector<std::pair<std::string, std::string>> bad_goals = {
      {"directives only", "#full-auto #yolo"},
      {"byte-order mark", "\xEF\xBB\xBF"},
      {"zero-width spaces", "\u200B\u200B #full-auto"},
      {"NUL bytes", std::string("\0\0\0", 3)},
      {"escape sequences", "\x1b[31m\x1b]0;title\x07\x1b[0m"},
      {"bidi marks", "\u202E\u2066\u200F"},
      {"too long", long_goal},
  };
  const std::vector<Source> sources = {
      {"--goal", [](GoalSources& t, const std::string& g) { t.by_goal_option(g); }},
      {"/goal", [](GoalSources& t, const std::string& g) { t.typed(g, WorkflowMode::GOAL); }},
      {"/epic", [](GoalSources& t, const std::string& g) { t.typed(g, WorkflowMode::EPIC); }},
      {"goals file",
       [](GoalSources& t, const std::string& g) { EXPECT_TRUE(t.from_goals_file(g)); }},
      {"chat start_goal", [](GoalSources& t, const std::string& g) { t.from_chat(g); }},
  };
  for (const Source& source : sources) {
    for (const auto& [name, goal] : bad_goals) {
      SCOPED_TRACE(source.name + ": " + name);
      models_.asked.clear();
      app_.printed.clear();
      refused_by_tool = false;
      get_workflow_state().goal_status.reset();
      source.run(*this, goal);
      EXPECT_TRUE(models_.asked.empty());
      EXPECT_NE(get_workflow_state().goal_status, GoalStatus::SUCCESS);
      EXPECT_FALSE(fs::exists(root() / "hello.txt"));
      const std::string said = app_.printed_text();
      EXPECT_TRUE(refused_by_tool ||
                  said.find(name == "too long" ? "The goal is too long for the models"
                                               : "The goal has no text") != std::string::npos)
          << said;
    }
  }
}

// The goal of every script reaches the model as typed, joiners, non-joiners and soft hyphens
// included, whichever way it came; NUL, other control characters and escape sequences go, as the
// box drops them, and neither the model nor .vilmep/last_goal.md sees them.
TEST_F(GoalSources, EveryScriptReachesTheModelAsTypedWithoutControls) {
  const std::string scripts =
      "\u0645\u06cc\u200c\u062e\u0648\u0627\u0647\u0645 \u0915\u094d\u200d\u0937 co\u00adop";
  const std::string written =
      "Add a greeting\0 in "s + scripts + "\x1b[31m\x1b]0;t\x07\x01 #full-auto";
  const std::string cleaned = "Add a greeting in " + scripts + " #full-auto";
  const std::vector<Source> sources = {
      {"--goal", [](GoalSources& t, const std::string& g) { t.by_goal_option(g); }},
      {"goals file",
       [](GoalSources& t, const std::string& g) { EXPECT_FALSE(t.from_goals_file(g)); }},
      {"chat start_goal", [](GoalSources& t, const std::string& g) { t.from_chat(g); }},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    const std::size_t first_call = providers_.calls().size();
    fs::remove(root() / "hello.txt");
    source.run(*this, written);
    EXPECT_EQ(get_workflow_state().goal_status, GoalStatus::SUCCESS);
    ASSERT_GT(providers_.calls().size(), first_call);
    bool shown_as_typed = false;
    for (std::size_t i = first_call; i < providers_.calls().size(); ++i) {
      const std::string& prompt = providers_.calls()[i].prompt;
      shown_as_typed |= prompt.find("Add a greeting in " + scripts) != std::string::npos;
      EXPECT_EQ(prompt.find('\0'), std::string::npos);
      EXPECT_EQ(prompt.find('\x1b'), std::string::npos);
    }
    EXPECT_TRUE(shown_as_typed);
    const std::string last_goal = read_file(root() / ".vilmep/last_goal.md");
    EXPECT_TRUE(last_goal.starts_with(cleaned)) << text::escape_unprintable(last_goal);
  }
}

TEST_F(GoalSources, ARealGoalRunsFromEverySource) {
  const std::vector<Source> sources = {
      {"--goal", [](GoalSources& t, const std::string& g) { t.by_goal_option(g); }},
      {"/goal", [](GoalSources& t, const std::string& g) { t.typed(g, WorkflowMode::GOAL); }},
      {"goals file",
       [](GoalSources& t, const std::string& g) { EXPECT_FALSE(t.from_goals_file(g)); }},
      {"chat start_goal", [](GoalSources& t, const std::string& g) { t.from_chat(g); }},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    models_.asked.clear();
    fs::remove(root() / "hello.txt");
    source.run(*this, std::string("\xEF\xBB\xBF\u200B") + kControl);
    EXPECT_FALSE(models_.asked.empty());
    EXPECT_EQ(get_workflow_state().goal_status, GoalStatus::SUCCESS);
    EXPECT_TRUE(fs::exists(root() / "hello.txt"));
  }
  // An epic is broken into goals by the model: it gets that far.
  models_.asked.clear();
  typed(kControl, WorkflowMode::EPIC);
  EXPECT_FALSE(models_.asked.empty());
  EXPECT_EQ(get_workflow_state().goal_status, GoalStatus::SUCCESS);
}

}  // namespace
}  // namespace vilmep::testing
