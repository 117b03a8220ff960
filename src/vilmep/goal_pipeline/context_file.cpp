#include "vilmep/goal_pipeline/context_file.hpp"

#include <string_view>
#include <vector>

#include "base/aio/cancel.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/env.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::goal_pipeline {
namespace {

constexpr std::string_view kNotProvided = "(Not provided)";

std::string build_section(std::string_view title, std::string_view body) {
  return "## " + std::string(title) + "\n\n" + std::string(body.empty() ? kNotProvided : body);
}

std::string proposal_text(const Issue& issue) {
  return issue.proposal ? issue.proposal->text : "";
}

std::string prior_context_block(const Issue& issue) {
  if (!issue.prev_goal_context || issue.prev_goal_context->empty()) return {};
  return "```markdown\n" + *issue.prev_goal_context + "\n```";
}

std::string format_delta_entry(const FileDelta& delta) {
  return "- " + delta.filepath + (delta.deleted ? " (DELETED)" : "") + "\n" + delta.explanation;
}

std::string format_deltas_section(const std::vector<FileDelta>& deltas) {
  std::string section = "## Code changes\n\n";
  if (deltas.empty()) return section + "No code changes were generated.";
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    if (i > 0) section += "\n\n";
    section += format_delta_entry(deltas[i]);
  }
  return section;
}

// The goal, the plan and the explanations as the file keeps them: without escape sequences or
// control characters, so that whoever reads or prints it later sees what it says.
void write_context_file(std::string_view content) {
  write_own_file(get_project_state().project_root, PREV_GOAL_CONTEXT_FILE,
                 text::clean_input(content));
}

}  // namespace

std::string compose_goal_context(const Issue& issue) {
  return build_section("Goal", issue.current_goal_text()) + "\n\n" +
         build_section("Implementation Plan", proposal_text(issue)) + "\n\n" +
         format_deltas_section(issue.deltas) + "\n\n" +
         build_section("Previous Goal Context", prior_context_block(issue));
}

void save_context(const Issue& issue) {
  try {
    write_context_file(compose_goal_context(issue));
    cout("\nSaved goal context to " + std::string(PREV_GOAL_CONTEXT_FILE), "blue");
  } catch (...) {
    aio::rethrow_if_cancelled();
    logging::get_logger("vilmep.goal_pipeline")
        .exception("Error saving goal context to {}", PREV_GOAL_CONTEXT_FILE);
  }
}

}  // namespace vilmep::goal_pipeline
