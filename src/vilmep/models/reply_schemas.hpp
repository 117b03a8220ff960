// The response formats: the records that structured model answers must match.
//
//   ModelParams params;
//   params.response_format = reply_schemas::Proposal();
//   schema::RecordPtr format = reply_schemas::resolve_response_format("Proposal");
//
// Each record is declared once, on first use, and never changes; every field is required and
// keys a record does not declare are refused at every depth (schema::validate). The field names,
// types and descriptions are what the models see as the parameters of `submit_result`.
#pragma once

#include <string_view>

#include "base/schema/record.hpp"

namespace vilmep::reply_schemas {

const schema::RecordPtr& McpToolSearchCandidate();
const schema::RecordPtr& McpToolSearchResponse();
const schema::RecordPtr& McpResourceSearchCandidate();
const schema::RecordPtr& McpResourceSearchResponse();
const schema::RecordPtr& FunctionModel();
const schema::RecordPtr& FileSummaryModel();
const schema::RecordPtr& ExtendedFileSummaryModel();
const schema::RecordPtr& Summaries();
const schema::RecordPtr& Selections();
const schema::RecordPtr& Questions();
const schema::RecordPtr& ClarifiedGoal();
const schema::RecordPtr& Proposal();
const schema::RecordPtr& Goal();
const schema::RecordPtr& EpicGoals();
const schema::RecordPtr& SubTask();
const schema::RecordPtr& TaskSequence();
const schema::RecordPtr& FileDelta();
const schema::RecordPtr& GoalDeltas();
const schema::RecordPtr& FailedTestFile();
const schema::RecordPtr& FailedTestFilesList();
const schema::RecordPtr& CommandDesc();

// The record named `response_format_name` (exact, case-sensitive). Throws std::invalid_argument
// "Response format name must be a non-empty string." for an empty name, "Unknown response format:
// <name>" for a name that is not a record, and "Response format must be a record type: <name>"
// for "resolve_response_format" itself.
schema::RecordPtr resolve_response_format(std::string_view response_format_name);

}  // namespace vilmep::reply_schemas
