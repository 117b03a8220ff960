// A fixture for the planning steps: a signed-in session in a temporary project whose goal
// record, configuration, AGENTS.md and code-base index a test fills as it needs.
//
//   TEST_F(PlanningStepTest, X) {
//     full_project();                                   // every optional prompt piece present
//     ScriptedProviders providers(reply(json::Json{{"slug", "s"}, {"goals", json::array()}}));
//     run(epic_planner());
//   }
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/sqlite/connection.hpp"

#include "vilmep/env.hpp"
#include "vilmep/goals/issue_builder.hpp"
#include "vilmep/session/state.hpp"

#include "tests/support/backend_test.hpp"
#include "tests/support/scripted_providers.hpp"
#include "tests/vilmep/index/index_rows_support.hpp"

namespace vilmep::testing {

// The folders-only tree of kProjectFiles with the stored summary of "src/".
inline constexpr const char* kFullTree =
    "./\n├── 1 file\n├── docs/\n│   └── 1 file\n└── src/ (Source code)\n    └── 2 files";
// The manifest of the picked files: one stored summary, one missing.
inline constexpr const char* kFullManifest =
    "- src/a.py : Parses input\n- docs/x.md : Unable to retrieve summary";

// Checks a planning request: the response format, the six planning tools with `own_tools`
// after them and the four MCP tools last, the 1200 s relay time-out and the read-only policy.
inline void expect_planning_request(const ProviderCallRecord& call, const schema::RecordPtr& format,
                                    const std::vector<std::string>& own_tools = {}) {
  std::vector<std::string> tools = {"list_folder",      "fetch_file_digests", "view_file",
                                    "restricted_shell", "fetch_url",          "search_online"};
  tools.insert(tools.end(), own_tools.begin(), own_tools.end());
  for (const char* name :
       {"mcp_tool_lookup", "mcp_resource_lookup", "bind_mcp_tool", "open_mcp_resource"}) {
    tools.push_back(name);
  }
  EXPECT_EQ(call.params.response_format, format);
  EXPECT_EQ(call.params.tools, tools);
  EXPECT_EQ(call.proxy_timeout, std::chrono::seconds(1200));
  EXPECT_EQ(call.mcp_access_policy, MCPAccessPolicy::READ_ONLY);
}

class PlanningStepTest : public BackendTest {
 protected:
  PlanningStepTest() { sign_in(std::chrono::hours(1)); }

  Issue& issue() { return *get_workflow_state().issue; }

  // A new goal record for `text`, installed as the workflow's.
  void set_goal(const std::string& text) {
    get_workflow_state().issue = std::make_shared<Issue>(issue_builder(text));
  }

  // A project with AGENTS.md, a test command with blanks around it, four files, two of them
  // picked, and an index holding one file summary and one folder summary (with a line break).
  void full_project() {
    write_file(dir_.path() / "AGENTS.md", "Use tabs.\n");
    session().project.project_config =
        json::Json{{"testing", {{"enabled", true}, {"command", "  make check \n"}}}};
    session().project.project_files = {"src/a.py", "src/b.py", "docs/x.md", "README.md"};
    issue().files = {"src/a.py", "docs/x.md"};
    aio::run(write_index(dir_.path()));
  }

  // A responder that answers every call with `result`.
  static Responder reply(json::Json result) {
    return [result](const ProviderCallRecord&) { return answer(result); };
  }

  // A responder for every call that ends without an answer (the tool-call limit ran out).
  static Responder no_answer() {
    return [](const ProviderCallRecord&) { return ai::ProviderReply{}; };
  }

 private:
  static aio::Awaitable<void> write_index(std::filesystem::path root) {
    std::vector<FileRow> rows = {{"src/a.py", "{}", "Parses input"}};
    co_await write_file_rows(root, std::move(rows));
    std::unique_ptr<sqlite::Connection> conn =
        co_await sqlite::Connection::open((root / SUMMARIES_DB).string());
    co_await conn->execute(
        "INSERT INTO folder_summaries(rel_path, summary) VALUES ('src/', 'Source\ncode')");
    co_await conn->close();
  }
};

}  // namespace vilmep::testing
