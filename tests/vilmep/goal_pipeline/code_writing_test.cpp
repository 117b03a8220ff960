// The subtask runner and the code-writing run: when a plan is split, what is listed, what each
// agent pass gets and leaves behind, and the fallback after a failed subtask.
#include "vilmep/goal_pipeline/code_writing.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vilmep/ai/llm.hpp"
#include "vilmep/goal_pipeline/internal/pipeline_steps.hpp"
#include "vilmep/goals/issue_builder.hpp"

#include "tests/vilmep/steps/execution_steps_test_support.hpp"

namespace vilmep::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const std::vector<std::string> kFiles = {"one.txt", "two.txt", "three.txt"};

SubTask task(const std::string& desc, const std::string& file) {
  SubTask t;
  t.task_id = "ST-" + file;
  t.short_desc = desc;
  t.instructions = "Write " + file + " now.";
  t.dev_time = 2;
  t.modify_files = {file};
  return t;
}

// The file a pass works on: the one its subtask names, "whole.txt" for the whole plan.
std::string target(const ProviderCallRecord& call) {
  for (const std::string& file : kFiles) {
    if (call.prompt.find("Write " + file + " now.") != std::string::npos) return file;
  }
  return "whole.txt";
}

class CodeWriting : public ExecutionStepTest {
 protected:
  CodeWriting() {
    issue() = issue_builder("Add a flag");
    issue().proposal = Proposal{"1. Write the files.", 20, {"plan.txt"}, {}, {"gone.txt"}};
    issue().dev_time = 20;
  }

  // An agent that saves its target file and reports it together with notes.md; the pass whose
  // target is `failing` saves its file and then fails.
  void agent(const std::string& failing = "") {
    providers_.emplace([failing](const ProviderCallRecord& call) -> ai::ProviderReply {
      const std::string file = target(call);
      if (file == failing) throw std::runtime_error("model down");
      return answer(json::Json{
          {"deltas",
           json::Json::array(
               {{{"filepath", file}, {"deleted", false}, {"explanation", "Wrote " + file + "."}},
                {{"filepath", "./notes.md"},
                 {"deleted", false},
                 {"explanation", "Note from " + file + "."}}})}});
    });
    providers_->set_tool_script([](const ProviderCallRecord& call) {
      return std::vector<ScriptedToolCall>{
          {"save_file",
           json::Json{{"filepath", target(call)}, {"contents", "by " + target(call) + "\n"}}}};
    });
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const ProviderCallRecord& call : providers_->calls())
      out.push_back(target(call));
    return out;
  }
  std::string manifest() const {
    return read_file(root() / ".vilmep/checkpoints" / *issue_const().checkpoint_id.get() /
                     "checkpoint_manifest.jsonl");
  }
  const Issue& issue_const() const { return *get_workflow_state().issue; }

  std::optional<ScriptedProviders> providers_;
};

TEST_F(CodeWriting, SubtasksArePlannedOnlyAboveSixteenHours) {
  const json::Json tasks = json::Json::array({{{"task_id", "ST-1"},
                                               {"short_desc", "One"},
                                               {"instructions", "Do one."},
                                               {"dev_time", 9},
                                               {"modify_files", {"one.txt"}},
                                               {"context_files", json::Json::array()},
                                               {"remove_files", json::Json::array()}}});
  struct Case {
    std::string what;
    bool plan;
    std::optional<std::int64_t> dev_time;
    bool planned;
  };
  const std::vector<Case> cases = {
      {"no plan", false, 40, false},
      {"no estimate", true, std::nullopt, false},
      {"exactly sixteen hours", true, 16, false},
      {"seventeen hours", true, 17, true},
  };
  for (const Case& c : cases) {
    app_.calls.clear();
    issue().task_sequence.reset();
    if (!c.plan) issue().proposal.reset();
    if (c.plan) issue().proposal = Proposal{"Plan.", 1, {}, {}, {}};
    issue().dev_time = c.dev_time;
    ScriptedProviders planner([&](const ProviderCallRecord&) {
      return answer(json::Json{{"tasks", tasks}});
    });
    run(goal_pipeline::run_subtask_planner());
    EXPECT_EQ(planner.calls().size(), c.planned ? 1u : 0u) << c.what;
    EXPECT_EQ(issue().task_sequence.has_value(), c.planned) << c.what;
    if (c.planned) {
      EXPECT_EQ(*issue().task_sequence, tasks.get<std::vector<SubTask>>());
      EXPECT_EQ(app_.calls, (std::vector<Call>{{"disable_input", "Generating subtasks"}}));
    }
    EXPECT_TRUE(app_.printed.empty()) << c.what;
  }
}

TEST_F(CodeWriting, AFailedPlannerIsOnlyLogged) {
  ScriptedProviders planner(
      [](const ProviderCallRecord&) -> ai::ProviderReply { throw std::runtime_error("down"); });
  run(goal_pipeline::run_subtask_planner());
  EXPECT_FALSE(issue().task_sequence.has_value());
  EXPECT_TRUE(app_.printed.empty());
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("ERROR subtask_planner failed")));
}

TEST_F(CodeWriting, CheckpointFilesAreThePlansModifyThenRemoveLists) {
  issue().proposal = Proposal{"Plan.", 1, {"a", "b"}, {"ctx"}, {"b", "c"}};
  EXPECT_EQ(goal_pipeline::_get_goal_checkpoint_files(issue()),
            (std::vector<std::string>{"a", "b", "b", "c"}));
  issue().proposal.reset();
  EXPECT_TRUE(goal_pipeline::_get_goal_checkpoint_files(issue()).empty());
}

TEST_F(CodeWriting, ListedSubtasksDecideBetweenOnePassAndSubtaskPasses) {
  const Printed heading{"\nVilmep will now work through the following subtasks:", "green"};
  auto completed = [](const std::string& desc) {
    return Printed{desc + ": COMPLETED", "", {{desc + ": ", "white"}, {"COMPLETED", "green"}}};
  };
  struct Case {
    std::string what;
    std::optional<std::vector<SubTask>> tasks;
    std::vector<std::string> passes;
    std::vector<Printed> printed;
  };
  const std::vector<Case> cases = {
      {"no subtasks", std::nullopt, {"whole.txt"}, {}},
      {"an empty list", std::vector<SubTask>{}, {"whole.txt"}, {}},
      {"one described subtask",
       std::vector<SubTask>{task("One", "one.txt"), task("", "two.txt")},
       {"whole.txt"},
       {heading, {"  \u2500 One", "default"}}},
      {"two described of three",
       std::vector<SubTask>{task("One", "one.txt"), task("Two", "two.txt"), task("", "three.txt")},
       {"one.txt", "two.txt", "three.txt"},
       {heading,
        {"  \u2500 One", "default"},
        {"  \u2500 Two", "default"},
        {"\n", "default"},
        completed("One"),
        completed("Two"),
        completed("None")}},
  };
  for (const Case& c : cases) {
    start_case();
    app_.calls.clear();
    issue().task_sequence = c.tasks;
    agent();
    run(goal_pipeline::run_code_writer());
    EXPECT_EQ(app_.calls.front(), (Call{"disable_input", "Writing code"})) << c.what;
    EXPECT_EQ(targets(), c.passes) << c.what;
    EXPECT_EQ(app_.printed, c.printed) << c.what;
    std::vector<FileDelta> expected;
    std::string notes;
    for (const std::string& file : c.passes) {
      expected.push_back({file, false, "Wrote " + file + "."});
      EXPECT_EQ(read_file(root() / file), "by " + file + "\n") << c.what;
      notes += (notes.empty() ? "" : "\n\n") + ("Note from " + file + ".");
    }
    // Subtask records are merged per file; a single pass's records are kept as answered.
    if (c.passes.size() == 1) {
      expected.push_back({"./notes.md", false, notes});
    } else {
      expected.insert(expected.begin() + 1, {"./notes.md", false, notes});
    }
    EXPECT_EQ(issue().deltas, expected) << c.what;
    // The current checkpoint holds what the last pass wrote, copied as it wrote it; the plan's
    // files, which no pass wrote, are none of it.
    const std::string last = c.passes.back();
    EXPECT_THAT(manifest(), HasSubstr(R"({"filepath": ")" + last + R"(", "is_new": true})"))
        << c.what;
    EXPECT_THAT(manifest(), Not(HasSubstr("plan.txt"))) << c.what;
  }
}

TEST_F(CodeWriting, AFailedSubtaskFallsBackToOneWholePassAndKeepsFinishedRecords) {
  write_file(root() / "two.txt", "original two\n");
  issue().task_sequence = std::vector<SubTask>{task("One", "one.txt"), task("Two", "two.txt"),
                                               task("Three", "three.txt")};
  agent("two.txt");
  run(goal_pipeline::run_code_writer());

  const std::vector<std::string> passes = targets();
  ASSERT_GE(passes.size(), 3u);
  EXPECT_EQ(passes.front(), "one.txt");
  EXPECT_EQ(passes.back(), "whole.txt");
  EXPECT_THAT(passes, ::testing::Not(Contains("three.txt")));
  EXPECT_EQ(providers_->calls().back().model,
            ai::get_model_catalog(LlmPurpose::CODE_WRITER, ThinkingLevel::MORE).at(0));
  EXPECT_EQ(read_file(root() / "one.txt"), "by one.txt\n");
  EXPECT_EQ(read_file(root() / "two.txt"), "original two\n");
  EXPECT_FALSE(fs::exists(root() / "three.txt"));
  EXPECT_EQ(read_file(root() / "whole.txt"), "by whole.txt\n");
  EXPECT_EQ(issue().deltas, (std::vector<FileDelta>{
                                {"one.txt", false, "Wrote one.txt."},
                                {"./notes.md", false, "Note from one.txt.\n\nNote from whole.txt."},
                                {"whole.txt", false, "Wrote whole.txt."},
                            }));
  EXPECT_THAT(log_.lines(), Contains(HasSubstr("ERROR Error running subtasks")));
  EXPECT_THAT(app_.printed_text(), ::testing::Not(HasSubstr("Two: COMPLETED")));
}

TEST_F(CodeWriting, AFailedWholePassReachesTheCaller) {
  agent("whole.txt");
  EXPECT_THROW(run(goal_pipeline::run_code_writer()), std::runtime_error);
  EXPECT_TRUE(issue().deltas.empty());
}

}  // namespace
}  // namespace vilmep::testing
