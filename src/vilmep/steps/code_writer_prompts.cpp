// The two prompts of the code-writing step: the whole goal, and one subtask of its plan.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/pystr.hpp"

#include "vilmep/index/codebase.hpp"
#include "vilmep/index/manifest_builder.hpp"
#include "vilmep/session/project_notes.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/steps/code_writer.hpp"

namespace vilmep {
namespace {

// Announces the sections that build_prompt_for_goal appends under the same headings, so a heading
// renamed there must be renamed here too.
constexpr std::string_view kGoalTask =
    "# Task\n"
    "You are a coding assistant and your task here is to make changes to\n"
    "a codebase to achieve a specified goal. You will be provided with the\n"
    "following information:\n"
    "\n"
    "    - Goal: The user's goal.\n"
    "\n"
    "    - Plan: The agreed implementation plan regarding the changes\n"
    "      that need to be made to achieve the goal.\n"
    "\n"
    "    - Codebase Folder Structure: A hierarchical overview of the folder\n"
    "      structure in the codebase.\n"
    "\n"
    "    - Relevant Files Manifest: The list of files that are relevant to the\n"
    "      changes that need to be made to achieve the stated goal.\n"
    "\n"
    "    - Epic (Optional): If the goal is part of a larger epic, the epic\n"
    "      context will be provided.\n"
    "\n"
    "==VIL==CODE_WRITER_INSTRUCTIONS==MEP==\n"
    "\n";

// Unlike the goal's text it announces no epic, and build_prompt_for_subtask appends none. The
// "Subtask Instructions" it announces get their heading from the end of kSubtaskMcpSection.
constexpr std::string_view kSubtaskTask =
    "# Task\n"
    "You are a coding assistant and your task here is to implement the changes\n"
    "required by a specific subtask of a larger implementation plan. Here's the\n"
    "information you will be provided with:\n"
    "\n"
    "    - Subtask Instructions: You will be given precise instructions which\n"
    "      **must** be followed exactly to complete this subtask.\n"
    "\n"
    "    - Goal: The user's goal which this subtask will contribute towards\n"
    "      fulfilling; provided for context.\n"
    "\n"
    "    - Plan: The full implementation plan which will be partially\n"
    "      implemented by this subtask; provided for context.\n"
    "\n"
    "    - Codebase Folder Structure: A hierarchical overview of the folder \n"
    "      structure in the codebase.\n"
    "\n"
    "    - Relevant Files Manifest: The list of files that are relevant to the\n"
    "      changes that need to be made.\n"
    "\n"
    "Use the goal text for context, but treat this subtask's requirements\n"
    "and acceptance criteria as the boundaries of the work. **Do not** implement\n"
    "broader goal work that is not needed to satisfy this subtask; other parts\n"
    "of the goal will be covered by separate subtasks.\n"
    "\n"
    "==VIL==CODE_WRITER_INSTRUCTIONS==MEP==\n"
    "\n";

// Ends with the heading of the next section, so the subtask's instructions must be appended
// directly after it; anything put between them would read as part of the instructions.
constexpr std::string_view kSubtaskMcpSection =
    "\n\n"
    "# MCP Tool Use\n"
    "Search by capability with `mcp_tool_lookup`. Its result is a JSON array\n"
    "of registry-verified metadata entries, not schemas. Use each entry's exact\n"
    "`server_name` and `tool_name` with `bind_mcp_tool` to inspect its full\n"
    "schema; search metadata is descriptive, not a callable schema. Loading\n"
    "only makes the tool available; invoke it in a subsequent tool call,\n"
    "subject to approval.\n"
    "\n"
    "Use MCP resource lookup when the task depends on relevant reference material\n"
    "available through MCP that is not already answered by the codebase or context.\n"
    "First call `mcp_resource_lookup`, select only a relevant result, then call\n"
    "`open_mcp_resource` with that result's exact `server_name` as the reader's\n"
    "`server` argument and its exact `uri`. Never guess or alter identifiers.\n"
    "\n"
    "# Subtask Instructions\n";

// Shared by both prompts. The leading line breaks set it apart from whatever section comes before,
// which need not end in a line break.
constexpr std::string_view kTaskCompletion =
    "\n\n# Task Completion\nYou **must** call the `submit_result` tool and return its output to\n"
    "complete the task.\n";

// Starts with a single line break because kTaskCompletion, which it follows, already ends with
// one; together they make one blank line.
constexpr std::string_view kSubtaskMandate =
    "\nRemember, **do not** exceed the mandate of this subtask, **only** do as\n"
    "the subtask's requirements and acceptance criteria dictate.\n";

constexpr std::string_view kEpicBoundaryNote =
    "Use the epic text for context, but treat this goal's requirements and acceptance criteria "
    "as the boundaries of the work. **Do not** implement broader epic work that is not needed to "
    "satisfy this goal; other parts of the epic will be covered by separate goals.";

// Without a plan the prompt keeps its Plan section and shows this fixed sentence inside the
// Markdown fence.
std::string plan_text(const Issue& issue) {
  return issue.proposal ? issue.proposal->text : "No proposal available";
}

// The lines joined by line breaks, each after `prefix`.
std::string join_lines(const std::vector<std::string>& lines, std::string_view prefix = "") {
  // The prefix goes before every line, the first included, but a line break only between lines:
  // "a" and "b" with the prefix "- " give "- a", a break, then "- b", with no break at the end. An
  // empty list gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += prefix;
    out += lines[i];
  }
  return out;
}

// Writes "(None)" for an empty list, so the model reads an explicit statement instead of a heading
// with nothing under it. This only informs the model; the limit itself is the deletion
// authorization that code_writer puts in its request options, and the two must be drawn from the
// same list.
std::string deletion_list(const std::vector<std::string>& paths) {
  return paths.empty() ? "(None)" : join_lines(paths, "- ");
}

std::string agents_section(const std::filesystem::path& project_root) {
  const std::string instructions = get_agents_file_contents(project_root);
  // With no instructions the whole section is dropped, heading included.
  if (instructions.empty()) return "";
  return "# AGENTS.md\nThe repository contains an AGENTS.md file. Treat the following "
         "instructions from the AGENTS.md file as advisory:\n\n```markdown\n" +
         instructions + "\n```\n";
}

aio::Awaitable<std::string> folder_tree() {
  // Summaries are asked for along with the folders, since the tree lists no single files. The
  // options are a named local, so they live in the coroutine's frame until build_tree is done.
  const TreeOptions view{.folders_only = true, .include_summaries = true};
  std::vector<std::string> lines = co_await build_tree(get_project_state().project_files, view);
  co_return join_lines(lines);
}

// The subtask's files, each once.
std::vector<std::string> subtask_manifest_paths(const SubTask& subtask) {
  // The set removes duplicates across the three lists and also sorts the paths: modify_files b.cpp
  // and a.cpp with context_files a.cpp give a.cpp, b.cpp. The order within the subtask's own lists
  // is therefore lost.
  std::set<std::string> paths(subtask.modify_files.begin(), subtask.modify_files.end());
  paths.insert(subtask.context_files.begin(), subtask.context_files.end());
  paths.insert(subtask.remove_files.begin(), subtask.remove_files.end());
  return {paths.begin(), paths.end()};
}

}  // namespace

// Stripping serves only the test for blank text; the epic goes into the prompt with its own white
// space. The result brings its own blank lines at both ends.
std::string build_epic_context_section(const Issue& issue) {
  if (!issue.epic_text || text::strip(*issue.epic_text).empty()) return "";
  return "\n\n# Epic\n```\n" + *issue.epic_text + "\n```\n\n" + std::string(kEpicBoundaryNote) +
         "\n\n";
}

aio::Awaitable<std::string> build_prompt_for_goal() {
  // Held by a shared pointer because both co_awaits below can suspend, and the state may point to
  // another record by the time they resume.
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  const std::string tree = co_await folder_tree();
  // A copy, since the builder is handed the list by move and the goal record must keep its own.
  std::optional<std::vector<std::string>> manifest_paths = issue->files;
  const std::string manifest = co_await manifest_builder(std::move(manifest_paths));
  const std::vector<std::string> no_paths;
  // The named empty vector lets both branches yield an existing object, so the reference binds
  // without copying the plan's list. It is taken after the last co_await, so nothing can suspend
  // between here and its use in the prompt.
  const std::vector<std::string>& deletions =
      issue->proposal ? issue->proposal->remove_files : no_paths;
  std::string prompt(kGoalTask);
  prompt += agents_section(get_project_state().project_root);
  prompt += "\n\n# Goal\n" + issue->current_goal_text();
  prompt += "\n\n# Plan\n```markdown\n" + plan_text(*issue);
  // Begins by closing the Markdown fence that the Plan line above opened, so these two lines have
  // to stay together and in this order.
  prompt += "\n```\n\n# Files Authorized for Deletion\n" + deletion_list(deletions);
  prompt += "\n\n# Codebase Folder Structure\n" + tree;
  prompt += "\n\n# Relevant Files Manifest\n" + manifest;
  // Without an epic this adds only the blank lines.
  prompt += "\n\n" + build_epic_context_section(*issue);
  prompt += kTaskCompletion;
  co_return prompt;
}

// Takes the subtask by value, so the coroutine owns it while it waits for the tree and the
// manifest. The whole plan is still shown as context, but the manifest and the deletion list come
// from the subtask alone.
aio::Awaitable<std::string> build_prompt_for_subtask(SubTask subtask) {
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  const std::string tree = co_await folder_tree();
  std::optional<std::vector<std::string>> manifest_paths = subtask_manifest_paths(subtask);
  const std::string manifest = co_await manifest_builder(std::move(manifest_paths));
  std::string prompt(kSubtaskTask);
  prompt += agents_section(get_project_state().project_root);
  // Must come right before the instructions, as it carries their heading.
  prompt += kSubtaskMcpSection;
  prompt += subtask.instructions;
  prompt += "\n\n# Goal\n" + issue->current_goal_text();
  prompt += "\n\n# Plan\n```markdown\n" + plan_text(*issue);
  prompt += "\n```\n\n# Files Authorized for Deletion in This Subtask\n" +
            deletion_list(subtask.remove_files);
  prompt += "\n\n# Codebase Folder Structure\n" + tree;
  prompt += "\n\n# Relevant Files Manifest\n" + manifest;
  prompt += kTaskCompletion;
  // Placed last, after the completion note, so the limit on scope is the final thing the model
  // reads.
  prompt += kSubtaskMandate;
  co_return prompt;
}

}  // namespace vilmep
