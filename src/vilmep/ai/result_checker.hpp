// Checks the model's final answer (the arguments of a `submit_result` call) against the step's
// response format, and counts the invalid answers of one model attempt.
//
//   start_submit_result_session(context);                     // before each model attempt
//   auto [accepted, text] = result_checker(arguments, *format, context, LlmFamily::OPENAI);
//   if (!accepted) ... send `text` back to the model as the call's result ...
//
// A rejected answer is answered with a corrective text that lists the validation errors and
// shows the tool definition in the family's shape. The third rejected answer of an attempt (and
// every later one without a new start) throws VilmepSubmitResultError instead. A valid answer
// touches nothing; a rejected one is described in the context for the user
// (describe_answer_problem). Loop thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/schema/record.hpp"

#include "vilmep/ai/request_context.hpp"
#include "vilmep/enums.hpp"

namespace vilmep::ai {

// The number of invalid answers at which the attempt ends.
inline constexpr int kMaxBadSubmitResults = 3;

struct CheckResult {
  bool accepted;
  std::string text;  // "SUCCESS", or the corrective text
  bool operator==(const CheckResult&) const = default;
};

// Validates `response` against `response_format`. `llm_family` only selects the shape of the
// tool definition shown in the corrective text. Throws VilmepSubmitResultError at the limit.
CheckResult result_checker(const json::Json& response, const schema::Record& response_format,
                           RequestContext& context,
                           std::optional<LlmFamily> llm_family = std::nullopt);

// What is wrong with an answer that `errors` rejected, in the user's terms: the first problem
// (`the field "text" was missing`, `it had an unexpected field "x"`, `the field "files[0]" was not
// valid: <why>`) and how many more there are. Names from the answer are cut and made safe to show.
std::string describe_answer_problem(const std::vector<schema::ValidationError>& errors);

// Stores a new invalid-answer counter at 0 in `context`.
void start_submit_result_session(RequestContext& context);

// The corrective text for `errors`.
std::string build_error_message(const std::vector<schema::ValidationError>& errors,
                                const schema::Record& response_format,
                                std::optional<LlmFamily> llm_family = std::nullopt);

}  // namespace vilmep::ai
