/*
 * Judges a final answer and turns the validation errors into two texts: a short one for the user,
 * kept in the request context, and a long one returned to the model. Both come from the same error
 * list, and the short one is stored before the limit is tested. The counter and the last problem
 * share one optional state in the context, which a session start replaces and a rejected answer
 * creates if it is absent.
 */
#include "vilmep/ai/result_checker.hpp"

#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/result_schema.hpp"
#include "vilmep/exceptions.hpp"

namespace vilmep::ai {

namespace {

logging::Logger& result_checker_log() {
  return logging::get_logger();
}

// The longest field name shown from an answer, in code points.
constexpr std::size_t kLongestShownField = 60;

int increment_session_count(RequestContext& context) {
  if (!context.submit_result_state) context.submit_result_state.emplace();
  return ++context.submit_result_state->count;
}

// The place of a problem in the answer: `files[0].path`, cut and made safe to show.
std::string field_path(const json::Json& loc) {
  std::string path;
  if (!loc.is_array()) return path;
  // The parts "files", 0, "path" give "files", then "files[0]", then "files[0].path"; an index
  // takes no dot before it.
  for (const json::Json& part : loc) {
    if (part.is_number_integer()) {
      path += "[" + std::to_string(part.get<std::int64_t>()) + "]";
      continue;
    }
    if (!path.empty()) path += ".";
    path += part.is_string() ? part.get<std::string>() : part.dump();
  }
  // Cleaning comes before measuring, so the cut counts the code points that are really shown.
  path = text::strip_control_sequences(text::to_valid_utf8(path));
  if (text::cp_length(path) > kLongestShownField)
    path = text::cp_slice(path, 0, kLongestShownField) + "...";
  return path;
}

void register_bad_submit_result(RequestContext& context, std::string problem) {
  int count = increment_session_count(context);
  // The increment above has filled the optional state, so it can be dereferenced here. Storing
  // before the limit test keeps the problem in the context even when this call throws.
  context.submit_result_state->last_problem = std::move(problem);
  if (count < kMaxBadSubmitResults) return;
  auto error = VilmepSubmitResultError::after(count);
  result_checker_log().warning("{}", error.what());
  throw error;
}

}  // namespace

CheckResult result_checker(const json::Json& response, const schema::Record& response_format,
                           RequestContext& context, std::optional<LlmFamily> llm_family) {
  std::vector<schema::ValidationError> errors = schema::validate(response_format, response);
  // Returns before the context is touched: after two bad answers and a good one the count is still
  // 2.
  if (errors.empty()) return {true, "SUCCESS"};
  result_checker_log().warning("Bad final response received");
  std::string problem = describe_answer_problem(errors);
  result_checker_log().info("The final answer does not fit {}: {}", response_format.name, problem);
  // Throws at the limit, in which case no corrective text is built.
  register_bad_submit_result(context, std::move(problem));
  return {false, build_error_message(errors, response_format, llm_family)};
}

std::string describe_answer_problem(const std::vector<schema::ValidationError>& errors) {
  if (errors.empty()) return "it did not fit";
  const schema::ValidationError& first = errors.front();
  const std::string field = field_path(first.loc);
  std::string problem;
  // An empty path means the error names no field, so the sentence speaks of the answer as a whole.
  if (field.empty()) {
    problem = "it was not valid: " + first.msg;
  } else if (first.type == "missing") {
    problem = "the field \"" + field + "\" was missing";
  } else if (first.type == "extra_forbidden") {
    problem = "it had an unexpected field \"" + field + "\"";
  } else {
    problem = "the field \"" + field + "\" was not valid: " + first.msg;
  }
  // Three errors give "(and 2 more)"; the early return for an empty list keeps this subtraction
  // from wrapping.
  if (errors.size() > 1) problem += " (and " + std::to_string(errors.size() - 1) + " more)";
  return problem;
}

void start_submit_result_session(RequestContext& context) {
  context.submit_result_state = SubmitResultState{};
}

std::string build_error_message(const std::vector<schema::ValidationError>& errors,
                                const schema::Record& response_format,
                                std::optional<LlmFamily> llm_family) {
  return "\nERROR: Bad call to submit_result. Try again to complete the task.\n\n"
         "# Error Details\n```json\n" +
         json::dumps_pretty(schema::to_json(errors)) +
         "\n```\n\n# submit_result Tool Schema\n```json\n" +
         json::dumps_pretty(result_schema(response_format, llm_family)) + "\n```\n";
}

}  // namespace vilmep::ai
