#include "vilmep/ai/result_checker.hpp"

#include "base/log/logging.hpp"

#include "vilmep/ai/result_schema.hpp"
#include "vilmep/exceptions.hpp"

namespace vilmep::ai {

namespace {

logging::Logger& result_checker_log() {
  return logging::get_logger();
}

int increment_session_count(RequestContext& context) {
  if (!context.submit_result_state) context.submit_result_state.emplace();
  return ++context.submit_result_state->count;
}

void register_bad_submit_result(RequestContext& context) {
  int count = increment_session_count(context);
  if (count < kMaxBadSubmitResults) return;
  auto error = VilmepSubmitResultError::after(count);
  result_checker_log().warning("{}", error.what());
  throw error;
}

}  // namespace

CheckResult result_checker(const json::Json& response, const schema::Record& response_format,
                           RequestContext& context, std::optional<LlmFamily> llm_family) {
  std::vector<schema::ValidationError> errors = schema::validate(response_format, response);
  if (errors.empty()) return {true, "SUCCESS"};
  result_checker_log().warning("Bad final response received");
  register_bad_submit_result(context);
  return {false, build_error_message(errors, response_format, llm_family)};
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
