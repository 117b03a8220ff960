// The built program in tmux with a real MCP server in the project's configuration, accepted by
// the user at start: during a goal the code writer binds one of its tools and calls it, and the
// approval prompt shows on the screen. Granting runs the tool and the writer's next request carries
// what the tool answered; the reset key at the prompt runs nothing, and the next goal can still use
// the tool.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

#include "vilmep/ai/mcp_bridge/registry.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/goal_scripts.hpp"
#include "tests/support/mcp_peers.hpp"
#include "tests/support/program_in_tmux.hpp"

namespace vilmep {
namespace {

using namespace std::chrono_literals;
using test_support::Json;
using test_support::TmuxSession;

constexpr const char* kTool = "toggle-simulated-logging";  // not read-only: needs approval
constexpr const char* kToolOutput = "Started simulated, random-leveled logging";

class McpGoalTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    VILMEP_SKIP_WITHOUT_MCP_PEERS();
    git_.init(program_.project());
    program_.sign_in(25.0);
    // The project's servers run confined: they may read the peers.
    Json settings = json::parse(testing::read_file(program_.home() / ".vilmep.json"));
    settings["confinement"] = test_support::peers_confinement();
    testing::write_file(program_.home() / ".vilmep.json", settings.dump(2));
    const Json config = {{"mcpServers",
                          {{"everything",
                            {{"command", test_support::node_program()},
                             {"args", {test_support::everything_server(), "stdio"}}}}}}};
    testing::write_file(program_.project() / ".vilmep/mcp.json", config.dump(2));
    script_goal();
  }

  TmuxSession& tmux() { return program_.tmux(); }
  std::string seen() { return tmux().screen() + program_.stderr_text(); }

  // A goal whose code writer binds the tool, calls it together with writing hello.txt, and then
  // reports the change.
  void script_goal() {
    auto& m = *program_.models;
    test_support::script_planning(
        m, test_support::plan_result("1. Turn on the server's logging.", {"hello.txt"}, 1));
    m.tool_calls["GoalDeltas"] = {
        {"bind_mcp_tool", {{"server_name", "everything"}, {"tool_name", kTool}}}};
    m.later_tool_calls["GoalDeltas"] = {
        {{ai::mcp_bridge::mcp_tool_alias("everything", kTool),
          {{"rationale", "Start the server's logging"}, {"arguments", Json::object()}}},
         test_support::save_file("hello.txt", "hi\n")}};
    m.results["GoalDeltas"] = {{"deltas", {test_support::delta("hello.txt", "Greets.")}}};
    m.texts = {"Turn on logging"};
  }

  // Starts the program, submits the goal and waits for the approval prompt.
  void run_goal_until_the_approval_prompt() {
    program_.start("", 100, 40);
    ASSERT_TRUE(tmux().wait_for("successfully logged in as ann@example.com")) << seen();
    // The project's servers start only once the user has accepted them.
    ASSERT_TRUE(tmux().wait_for("everything (stdio): ")) << seen();
    ASSERT_TRUE(tmux().wait_for("(Y) Yes, start them")) << seen();
    tmux().answer("y");
    // The next command is typed once the answer was taken: keys right after it would come
    // together with it, and a key that came with others answers nothing.
    ASSERT_TRUE(tmux().wait_for("to make your choice", false)) << seen();
    ASSERT_NO_FATAL_FAILURE(submit_goal_until_the_approval_prompt());
  }

  void submit_goal_until_the_approval_prompt() {
    tmux().type("/clear");
    tmux().keys("Enter");
    ASSERT_TRUE(tmux().wait_for("MCP action approval required:", false)) << seen();
    tmux().type("/goal");
    tmux().keys("Enter");
    ASSERT_TRUE(tmux().wait_for("Please enter your goal.")) << seen();
    tmux().type("Turn on the server's logging #full-auto #no-commit");
    tmux().keys("C-s");
    ASSERT_TRUE(tmux().wait_for("MCP action approval required:", true, 240s)) << seen();
    ASSERT_TRUE(tmux().wait_for("Tool: " + std::string(kTool))) << seen();
    ASSERT_TRUE(tmux().wait_for("(G) Grant, just for this goal.")) << seen();
  }

  // Every function-call output that the code writer's requests handed back to the model.
  std::vector<std::string> writer_tool_outputs() {
    std::vector<std::string> outputs;
    for (const Json& request : program_.models->requests()) {
      if (test_support::requested_format(request) != "GoalDeltas") continue;
      for (const Json& item : request.value("input", Json::array())) {
        if (item.value("type", "") != "function_call_output") continue;
        const Json& output = item["output"];
        outputs.push_back(output.is_string() ? output.get<std::string>() : output.dump());
      }
    }
    return outputs;
  }

  bool tool_output_sent() {
    for (const std::string& output : writer_tool_outputs()) {
      if (output.find(kToolOutput) != std::string::npos) return true;
    }
    return false;
  }

  testing::GitSandbox git_;
  testing::ProgramInTmux program_;
};

TEST_F(McpGoalTmux, AGrantedToolRunsAndItsOutputReachesTheModel) {
  ASSERT_NO_FATAL_FAILURE(run_goal_until_the_approval_prompt());
  tmux().answer("g");
  ASSERT_TRUE(tmux().wait_for("Task completed! Vil on!", true, 240s)) << seen();
  EXPECT_EQ(testing::read_file(program_.project() / "hello.txt"), "hi\n");
  EXPECT_TRUE(tool_output_sent()) << ::testing::PrintToString(writer_tool_outputs());
  tmux().keys("C-q");
  EXPECT_TRUE(tmux().wait_for("status=0")) << seen();
}

TEST_F(McpGoalTmux, ResetAtTheApprovalPromptRunsNothingAndTheNextGoalUsesTheTool) {
  ASSERT_NO_FATAL_FAILURE(run_goal_until_the_approval_prompt());
  const std::size_t asked = program_.models->asked().size();
  tmux().keys("C-r");
  ASSERT_TRUE(tmux().wait_for("Vilmep has been reset, enter a command to continue.")) << seen();
  tmux().type("/help");
  tmux().keys("Enter");
  ASSERT_TRUE(tmux().wait_for("Ctrl+R to reset Vilmep.")) << seen();
  EXPECT_EQ(program_.models->asked().size(), asked);
  EXPECT_FALSE(tool_output_sent());

  // The bridge still serves the next goal.
  auto& later = program_.models->later_tool_calls["GoalDeltas"];
  later.push_back(later.front());
  ASSERT_NO_FATAL_FAILURE(submit_goal_until_the_approval_prompt());
  tmux().answer("g");
  ASSERT_TRUE(tmux().wait_for("Task completed! Vil on!", true, 240s)) << seen();
  EXPECT_TRUE(tool_output_sent()) << ::testing::PrintToString(writer_tool_outputs());
  tmux().keys("C-q");
  EXPECT_TRUE(tmux().wait_for("status=0")) << seen();
}

}  // namespace
}  // namespace vilmep
