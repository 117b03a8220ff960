// The response-format records, declared on first use in dependency order.
#include "vilmep/models/reply_schemas.hpp"

#include <map>
#include <stdexcept>
#include <string>

namespace vilmep::reply_schemas {
namespace {

using schema::Type;

Type text() {
  return Type::string();
}
Type whole() {
  return Type::integer();
}
Type truth() {
  return Type::boolean();
}
Type texts() {
  return Type::list_of(Type::string());
}
Type list_of(const schema::RecordPtr& record) {
  return Type::list_of(Type::record(record));
}

}  // namespace

const schema::RecordPtr& McpToolSearchCandidate() {
  static const schema::RecordPtr r = schema::make_record(
      "McpToolSearchCandidate",
      {{"server_name", text(), "Registered MCP server name."},
       {"tool_name", text(), "Registered MCP tool name."},
       {"read_only_guess", truth(), "Best-effort guess whether the tool is read-only."}});
  return r;
}

const schema::RecordPtr& McpToolSearchResponse() {
  static const schema::RecordPtr r = schema::make_record(
      "McpToolSearchResponse", {{"candidates", list_of(McpToolSearchCandidate()),
                                 "Up to five relevant registered server/tool pairs."}});
  return r;
}

const schema::RecordPtr& McpResourceSearchCandidate() {
  static const schema::RecordPtr r = schema::make_record(
      "McpResourceSearchCandidate", {{"server_name", text(), "Exact configured MCP server name."},
                                     {"uri", text(), "Exact URI of a registered resource."}});
  return r;
}

const schema::RecordPtr& McpResourceSearchResponse() {
  static const schema::RecordPtr r =
      schema::make_record("McpResourceSearchResponse",
                          {{"candidates", list_of(McpResourceSearchCandidate()),
                            "Up to five relevant registered server/resource identifiers."}});
  return r;
}

const schema::RecordPtr& FunctionModel() {
  static const schema::RecordPtr r = schema::make_record(
      "FunctionModel", {{"name", text(), "The name of the function"},
                        {"summary", text(), "A brief description of what the function does"}});
  return r;
}

const schema::RecordPtr& FileSummaryModel() {
  static const schema::RecordPtr r = schema::make_record(
      "FileSummaryModel",
      {{"summary", text(), "A full summary of the file"},
       {"short_summary", text(), "A brief summary of the file"},
       {"dependencies", texts(), "List of dependencies extracted from the file"},
       {"functions", list_of(FunctionModel()), "List of functions defined in the file"}});
  return r;
}

const schema::RecordPtr& ExtendedFileSummaryModel() {
  static const schema::RecordPtr r =
      schema::derive_record("ExtendedFileSummaryModel", *FileSummaryModel(),
                            {{"filepath", text(), "The relative file path"}});
  return r;
}

const schema::RecordPtr& Summaries() {
  static const schema::RecordPtr r = schema::make_record(
      "Summaries",
      {{"summaries", list_of(ExtendedFileSummaryModel()), "List of extended summaries."}});
  return r;
}

const schema::RecordPtr& Selections() {
  static const schema::RecordPtr r = schema::make_record(
      "Selections",
      {{"files", texts(), "List of relative file paths of files relevant to the goal."}});
  return r;
}

const schema::RecordPtr& Questions() {
  static const schema::RecordPtr r = schema::make_record(
      "Questions", {{"questions", texts(), "List of clarifying questions regarding the goal."}});
  return r;
}

const schema::RecordPtr& ClarifiedGoal() {
  static const schema::RecordPtr r = schema::make_record(
      "ClarifiedGoal", {{"clarified_goal", text(),
                         "A clear and comprehensive rewritten goal based on the original goal "
                         "and clarifications."}});
  return r;
}

const schema::RecordPtr& Proposal() {
  static const schema::RecordPtr r = schema::make_record(
      "Proposal",
      {{"text", text(), "The proposal in markdown format."},
       {"dev_time", whole(),
        "The time it would take a competent developer to complete the changes in hours."},
       {"modify_files", texts(), "Files to create or modify to implement the proposal."},
       {"context_files", texts(),
        "Files needed for reference that are not planned for modification."},
       {"remove_files", texts(), "Files the proposal explicitly authorizes for deletion."}});
  return r;
}

const schema::RecordPtr& Goal() {
  static const schema::RecordPtr r = schema::make_record(
      "Goal", {{"short_desc", text(), "A concise, single-line description of the goal."},
               {"text", text(), "The goal body, including key acceptance criteria."},
               {"dev_time", whole(), "Whole developer hours required to complete the goal."}});
  return r;
}

const schema::RecordPtr& EpicGoals() {
  static const schema::RecordPtr r = schema::make_record(
      "EpicGoals",
      {{"slug", text(),
        "A filename friendly identifier for the epic, derived from the epic's text."},
       {"goals", list_of(Goal()), "Actionable epic goals in logical dependency order."}});
  return r;
}

const schema::RecordPtr& SubTask() {
  static const schema::RecordPtr r = schema::make_record(
      "SubTask",
      {{"task_id", text(),
        "A unique identifier for this subtask, e.g. 'ST-1'. Each subtask within a workflow must "
        "have a distinct ID so it can be referenced, tracked, and logged individually."},
       {"short_desc", text(), "A short (<80 chars) one-line description of the subtask."},
       {"instructions", text(),
        "Instructions in clearly specifying what the developer or LLM need to do to complete "
        "this subtask."},
       {"dev_time", whole(),
        "The time it would take a competent developer to complete this subtask in hours."},
       {"modify_files", texts(), "Files to create or modify during this subtask."},
       {"context_files", texts(), "Files needed for reference during this subtask."},
       {"remove_files", texts(), "Files this subtask explicitly authorizes for deletion."}});
  return r;
}

const schema::RecordPtr& TaskSequence() {
  static const schema::RecordPtr r = schema::make_record(
      "TaskSequence",
      {{"tasks", list_of(SubTask()), "A list of subtasks in the order they must be executed."}});
  return r;
}

const schema::RecordPtr& FileDelta() {
  static const schema::RecordPtr r = schema::make_record(
      "FileDelta", {{"filepath", text(), "Relative path to the new, modified or deleted file."},
                    {"deleted", truth(), "True if the file was deleted, false otherwise."},
                    {"explanation", text(), "Explanation of the changes made."}});
  return r;
}

const schema::RecordPtr& GoalDeltas() {
  static const schema::RecordPtr r = schema::make_record(
      "GoalDeltas", {{"deltas", list_of(FileDelta()),
                      "List of new, modified or deleted files with explanations."}});
  return r;
}

const schema::RecordPtr& FailedTestFile() {
  static const schema::RecordPtr r = schema::make_record(
      "FailedTestFile",
      {{"filepath", text(),
        "The relative filepath of the test file containing one or more failing tests."},
       {"why_failed", text(),
        "A bulleted list of which tests in the test file failed together with a short "
        "description of why each test failed; formatted as Markdown."}});
  return r;
}

const schema::RecordPtr& FailedTestFilesList() {
  static const schema::RecordPtr r = schema::make_record(
      "FailedTestFilesList",
      {{"test_files", list_of(FailedTestFile()), "List of test files with failing tests"}});
  return r;
}

const schema::RecordPtr& CommandDesc() {
  static const schema::RecordPtr r = schema::make_record(
      "CommandDesc",
      {{"command", text(), "The shell command"},
       {"explanation", text(), "A brief explanation for why this command needs to be run"}});
  return r;
}

schema::RecordPtr resolve_response_format(std::string_view response_format_name) {
  using Accessor = const schema::RecordPtr& (*)();
  static const std::map<std::string, Accessor, std::less<>> kRecords{
      {"McpToolSearchCandidate", McpToolSearchCandidate},
      {"McpToolSearchResponse", McpToolSearchResponse},
      {"McpResourceSearchCandidate", McpResourceSearchCandidate},
      {"McpResourceSearchResponse", McpResourceSearchResponse},
      {"FunctionModel", FunctionModel},
      {"FileSummaryModel", FileSummaryModel},
      {"ExtendedFileSummaryModel", ExtendedFileSummaryModel},
      {"Summaries", Summaries},
      {"Selections", Selections},
      {"Questions", Questions},
      {"ClarifiedGoal", ClarifiedGoal},
      {"Proposal", Proposal},
      {"Goal", Goal},
      {"EpicGoals", EpicGoals},
      {"SubTask", SubTask},
      {"TaskSequence", TaskSequence},
      {"FileDelta", FileDelta},
      {"GoalDeltas", GoalDeltas},
      {"FailedTestFile", FailedTestFile},
      {"FailedTestFilesList", FailedTestFilesList},
      {"CommandDesc", CommandDesc}};
  if (response_format_name.empty()) {
    throw std::invalid_argument("Response format name must be a non-empty string.");
  }
  if (response_format_name == "resolve_response_format") {
    throw std::invalid_argument("Response format must be a record type: " +
                                std::string(response_format_name));
  }
  auto it = kRecords.find(response_format_name);
  if (it == kRecords.end()) {
    throw std::invalid_argument("Unknown response format: " + std::string(response_format_name));
  }
  return it->second();
}

}  // namespace vilmep::reply_schemas
