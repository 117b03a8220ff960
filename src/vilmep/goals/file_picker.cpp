/*
 * Has a model choose the project files that matter for a goal. The prompt is assembled from the
 * sections the goal record can fill and a project listing, then sent with a reply schema and a
 * fixed list of tools; the "files" of the first answer are filtered before they are returned. The
 * goal record travels by value, so each coroutine owns the copy it reads across its suspensions.
 */
#include "vilmep/goals/file_picker.hpp"

#include <stdexcept>
#include <utility>

#include "base/log/logging.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/goals/clarification_text.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/index/tree_listing.hpp"
#include "vilmep/models/reply_schemas.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {
namespace {

logging::Logger& file_picker_log() {
  return logging::get_logger();
}

std::string goal_section(const Issue& issue) {
  return "# Goal\n" + issue.current_goal_text();
}

std::string clarification_section(const Issue& issue) {
  // Absent and empty are treated alike here and in the sections below, so the prompt never shows a
  // heading with nothing under it.
  if (!issue.clarification || issue.clarification->empty()) return {};
  return "# Clarification\n" + print_clarification(*issue.clarification);
}

std::string proposal_section(const Issue& issue) {
  if (!issue.proposal || issue.proposal->text.empty()) return {};
  return "# Proposal\n" + issue.proposal->text;
}

std::string previous_goal_section(const Issue& issue) {
  if (!issue.prev_goal_context || issue.prev_goal_context->empty()) return {};
  return "\n# Previous Goal Context\n```markdown\n" + *issue.prev_goal_context + "\n```\n";
}

aio::Awaitable<std::string> build_prompt(Issue issue) {
  std::string goal = goal_section(issue);
  std::string clarification = clarification_section(issue);
  std::string proposal = proposal_section(issue);
  std::string previous_goal = previous_goal_section(issue);
  // This copy leaves the shared project state intact when the list is moved into the listing call.
  std::vector<std::string> project_files = get_project_state().project_files;
  std::string listing = co_await tree_listing(std::move(project_files), issue.files,
                                              issue.user_lists.focus, issue.user_lists.ignore);
  // Sections that came back empty still keep their separators, which adds blank lines but no stray
  // headings.
  co_return "\n==VIL==SELECT_FILE_INSTRUCTIONS==MEP==\n\nHere is the information to get "
            "started:\n\n" +
      goal + "\n\n" + clarification + "\n\n" + proposal + "\n\n" + previous_goal + "\n\n" +
      listing +
      "\n\n# Task Completion\nYou **must** call the `submit_result` tool and return its output "
      "to complete the task.\n";
}

}  // namespace

aio::Awaitable<std::vector<std::string>> file_picker(Issue issue) {
  file_picker_log().info("==FILE_PICKER==");
  ai::ModelParams params;
  params.response_format = reply_schemas::Selections();
  params.tools = std::vector<std::string>{"list_folder", "fetch_file_digests", "view_file",
                                          "restricted_shell"};
  // The record is copied and not moved, because its llm_family is still needed for the model
  // catalog below.
  std::string prompt = co_await build_prompt(issue);
  file_picker_log().debug("Calling AI to select relevant files.");
  std::vector<LlmModel> models =
      ai::get_model_catalog(LlmPurpose::FILE_PICKER, ThinkingLevel::DEFAULT, issue.llm_family);
  json::Json results =
      co_await ai::model_gateway(std::move(models), std::move(prompt), std::move(params));
  file_picker_log().debug("AI call complete for file_picker.");
  // This test must precede the access to results[0]. The caller sees the same empty list as when
  // the filter drops every path, so only the log tells the two apart.
  if (results.empty()) {
    file_picker_log().warning("No response from AI; returning empty selection.");
    co_return std::vector<std::string>{};
  }
  const json::Json& answer = results[0];
  // A missing "files" key becomes an empty list and ends as an empty selection, whereas a key
  // holding another type, such as a string, reaches the throw below.
  const json::Json files = answer.value("files", json::Json::array());
  if (!files.is_array()) {
    file_picker_log().error("Unexpected format for 'files' in AI response; expected list.");
    throw std::invalid_argument("Invalid 'files' in AI response");
  }
  // The conversion needs every element to be a string and throws otherwise, so one bad element
  // fails the whole pick.
  std::vector<std::string> selected = filter_selections(files.get<std::vector<std::string>>());
  file_picker_log().info("file_picker returning {} files.", selected.size());
  co_return selected;
}

}  // namespace vilmep
