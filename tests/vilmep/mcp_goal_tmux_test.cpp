// The built program in tmux with a real MCP server in the project's configuration: during a goal
// the code writer binds one of its tools and calls it, the approval prompt shows on the screen,
// granting runs the tool, and the writer's next request carries what the tool answered.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"

#include "vilmep/ai/mcp_bridge/registry.hpp"

#include "tests/support/git_sandbox.hpp"
#include "tests/support/mcp_peers.hpp"
#include "tests/support/program_in_tmux.hpp"

namespace vilmep {
namespace {

using namespace std::chrono_literals;
using test_support::Json;
using test_support::TmuxSession;

constexpr const char* kTool = "toggle-simulated-logging";  // not read-only: needs approval

TEST(McpGoalTmux, AGrantedToolRunsAndItsOutputReachesTheModel) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  VILMEP_SKIP_WITHOUT_MCP_PEERS();
  testing::GitSandbox git;
  testing::ProgramInTmux program;
  git.init(program.project());
  program.sign_in(25.0);
  const Json config = {
      {"mcpServers",
       {{"everything",
         {{"command", test_support::node_program()},
          {"args", {test_support::everything_server(), "stdio"}}}}}}};
  testing::write_file(program.project() / ".vilmep/mcp.json", config.dump(2));

  auto& m = *program.models;
  m.results["Selections"] = {{"files", json::Json::array()}};
  m.results["Questions"] = {{"questions", json::Json::array()}};
  m.results["Proposal"] = {{"text", "1. Turn on the server's logging."},
                           {"dev_time", 1},
                           {"modify_files", {"hello.txt"}},
                           {"context_files", json::Json::array()},
                           {"remove_files", json::Json::array()}};
  m.tool_calls["GoalDeltas"] = {
      {"bind_mcp_tool", {{"server_name", "everything"}, {"tool_name", kTool}}}};
  m.later_tool_calls["GoalDeltas"] = {
      {{ai::mcp_bridge::mcp_tool_alias("everything", kTool),
        {{"rationale", "Start the server's logging"}, {"arguments", Json::object()}}},
       {"save_file", {{"filepath", "hello.txt"}, {"contents", "hi\n"}}}}};
  m.results["GoalDeltas"] = {
      {"deltas", {{{"filepath", "hello.txt"}, {"deleted", false}, {"explanation", "Greets."}}}}};
  m.texts = {"Turn on logging"};

  program.start("");
  TmuxSession& tmux = program.tmux();
  ASSERT_TRUE(tmux.wait_for("successfully logged in as ann@example.com")) << tmux.screen();
  tmux.type("/goal");
  tmux.keys("Enter");
  ASSERT_TRUE(tmux.wait_for("Please enter your goal.")) << tmux.screen();
  tmux.type("Turn on the server's logging #full-auto #no-commit");
  tmux.keys("C-s");
  ASSERT_TRUE(tmux.wait_for("MCP action approval required:", true, 240s))
      << tmux.screen() << program.stderr_text();
  EXPECT_TRUE(tmux.wait_for("Tool: " + std::string(kTool))) << tmux.screen();
  EXPECT_TRUE(tmux.wait_for("(G) Grant, just for this goal.")) << tmux.screen();
  tmux.type("g");
  ASSERT_TRUE(tmux.wait_for("Task completed! Vil on!", true, 240s))
      << tmux.screen() << program.stderr_text();
  EXPECT_EQ(testing::read_file(program.project() / "hello.txt"), "hi\n");

  // The request after the tool call hands its output back to the model.
  std::vector<std::string> outputs;
  for (const Json& request : program.models->requests()) {
    if (test_support::requested_format(request) != "GoalDeltas") continue;
    for (const Json& item : request.value("input", Json::array())) {
      if (item.value("type", "") != "function_call_output") continue;
      const Json& output = item["output"];
      outputs.push_back(output.is_string() ? output.get<std::string>() : output.dump());
    }
  }
  bool tool_output_sent = false;
  for (const std::string& output : outputs)
    tool_output_sent |= output.find("Started simulated, random-leveled logging") != std::string::npos;
  EXPECT_TRUE(tool_output_sent) << ::testing::PrintToString(outputs);
  tmux.keys("C-q");
  EXPECT_TRUE(tmux.wait_for("status=0")) << tmux.screen();
}

}  // namespace
}  // namespace vilmep
