// The response formats: their schemas, what validation accepts and refuses, lookup by name.
#include "vilmep/models/reply_schemas.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/schema/record.hpp"

namespace vilmep::testing {
namespace {

namespace rs = reply_schemas;

// Every record with its fields in order, as the models see them.
TEST(ReplySchemas, RecordsDeclareTheirFieldsInOrder) {
  const std::vector<std::pair<schema::RecordPtr, std::vector<std::string>>> cases = {
      {rs::McpToolSearchCandidate(), {"server_name", "tool_name", "read_only_guess"}},
      {rs::McpToolSearchResponse(), {"candidates"}},
      {rs::McpResourceSearchCandidate(), {"server_name", "uri"}},
      {rs::McpResourceSearchResponse(), {"candidates"}},
      {rs::FunctionModel(), {"name", "summary"}},
      {rs::FileSummaryModel(), {"summary", "short_summary", "dependencies", "functions"}},
      {rs::ExtendedFileSummaryModel(),
       {"summary", "short_summary", "dependencies", "functions", "filepath"}},
      {rs::Summaries(), {"summaries"}},
      {rs::Selections(), {"files"}},
      {rs::Questions(), {"questions"}},
      {rs::ClarifiedGoal(), {"clarified_goal"}},
      {rs::Proposal(), {"text", "dev_time", "modify_files", "context_files", "remove_files"}},
      {rs::Goal(), {"short_desc", "text", "dev_time"}},
      {rs::EpicGoals(), {"slug", "goals"}},
      {rs::SubTask(),
       {"task_id", "short_desc", "instructions", "dev_time", "modify_files", "context_files",
        "remove_files"}},
      {rs::TaskSequence(), {"tasks"}},
      {rs::FileDelta(), {"filepath", "deleted", "explanation"}},
      {rs::GoalDeltas(), {"deltas"}},
      {rs::FailedTestFile(), {"filepath", "why_failed"}},
      {rs::FailedTestFilesList(), {"test_files"}},
      {rs::CommandDesc(), {"command", "explanation"}},
  };
  EXPECT_EQ(cases.size(), 21u);
  for (const auto& [record, fields] : cases) {
    std::vector<std::string> names;
    for (const auto& f : record->fields)
      names.push_back(f.name);
    EXPECT_EQ(names, fields) << record->name;
    EXPECT_EQ(rs::resolve_response_format(record->name), record);
    const json::Json schema = schema::json_schema(*record);
    EXPECT_EQ(schema["required"], json::Json(fields)) << record->name;
    EXPECT_EQ(schema["additionalProperties"], false) << record->name;
  }
}

TEST(ReplySchemas, SchemaOfEpicGoalsNestsGoal) {
  const json::Json schema = schema::json_schema(*rs::EpicGoals());
  EXPECT_EQ(schema["properties"]["slug"]["description"],
            "A filename friendly identifier for the epic, derived from the epic's text.");
  EXPECT_EQ(schema["properties"]["goals"]["items"], json::parse(R"({"$ref": "#/$defs/Goal"})"));
  const json::Json& goal = schema["$defs"]["Goal"];
  EXPECT_EQ(goal["required"], json::parse(R"(["short_desc", "text", "dev_time"])"));
  EXPECT_EQ(goal["additionalProperties"], false);
  EXPECT_EQ(goal["properties"]["dev_time"]["type"], "integer");
}

TEST(ReplySchemas, ValidationIsStrictAtEveryDepth) {
  struct Case {
    schema::RecordPtr record;
    const char* answer;
    bool valid;
  };
  const char* summary =
      R"({"summary": "s", "short_summary": "s", "dependencies": [], "functions": [{"name": "f", "summary": "g"}], "filepath": "a.py"})";
  const std::string summaries = std::string(R"({"summaries": [)") + summary + "]}";
  const std::string long_desc(200, 'x');
  const std::vector<Case> cases = {
      {rs::Selections(), R"({"files": []})", true},
      {rs::Selections(), "{}", false},
      {rs::Selections(), R"({"files": [], "why": 1})", false},
      {rs::Selections(), R"({"files": null})", false},
      {rs::Proposal(), R"({"text": "t", "dev_time": 2, "modify_files": [], "context_files": []})",
       false},
      {rs::Proposal(),
       R"({"text": "t", "dev_time": 2, "modify_files": [], "context_files": [], "remove_files": []})",
       true},
      {rs::Summaries(), summaries.c_str(), true},
      {rs::Summaries(),
       R"({"summaries": [{"summary": "s", "short_summary": "s", "dependencies": [], "functions": []}]})",
       false},
      {rs::Summaries(),
       R"({"summaries": [{"summary": "s", "short_summary": "s", "dependencies": [], "functions": [{"name": "f", "summary": "g", "x": 1}], "filepath": "a"}]})",
       false},
      {rs::FileDelta(), R"({"filepath": "a", "deleted": true, "explanation": "e"})", true},
      {rs::FileDelta(), R"({"filepath": "a", "explanation": "e"})", false},
      {rs::McpToolSearchResponse(),
       R"({"candidates": [{"server_name": "s", "tool_name": "t", "read_only_guess": true}, {"server_name": "s", "tool_name": "t", "read_only_guess": true}, {"server_name": "s", "tool_name": "t", "read_only_guess": true}, {"server_name": "s", "tool_name": "t", "read_only_guess": true}, {"server_name": "s", "tool_name": "t", "read_only_guess": true}, {"server_name": "s", "tool_name": "t", "read_only_guess": false}]})",
       true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schema::validate(*c.record, json::parse(c.answer)).empty(), c.valid)
        << c.record->name << " " << c.answer;
  }
  json::Json task = json::parse(
      R"({"task_id": "ST-1", "short_desc": "", "instructions": "i", "dev_time": 1, "modify_files": [], "context_files": [], "remove_files": []})");
  task["short_desc"] = long_desc;
  EXPECT_TRUE(schema::validate(*rs::SubTask(), task).empty());
}

TEST(ReplySchemas, ResolvingANameFailsClearly) {
  struct Case {
    std::string name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", "Response format name must be a non-empty string."},
      {"proposal", "Unknown response format: proposal"},
      {" Proposal", "Unknown response format:  Proposal"},
      {"resolve_response_format", "Response format must be a record type: resolve_response_format"},
  };
  for (const Case& c : cases) {
    try {
      rs::resolve_response_format(c.name);
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  EXPECT_EQ(rs::resolve_response_format("CommandDesc"), rs::CommandDesc());
}

}  // namespace
}  // namespace vilmep::testing
