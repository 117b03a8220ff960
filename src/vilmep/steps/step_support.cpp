/*
 * Gives the goal steps one way to read their settings, judge a shell result, print its output and
 * talk to the models. Settings flow from the session record through a section lookup to single
 * commands and switches, where missing values become empty ones and wrongly typed ones throw.
 * Shell results are only read here, while the session and workflow records are shared state that
 * must be filled before the functions using them are called.
 */
#include "vilmep/steps/step_support.hpp"

#include <stdexcept>

#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/ai/model_gateway.hpp"
#include "vilmep/confinement/unconfined_runs.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

// An empty object for null and for every empty value; the object itself; else an error.
json::Json as_section(const json::Json& value, std::string_view what) {
  // Falsy values of another type count as empty too, so a section set to `false` or `0` reads as
  // `{}` and does not throw.
  if (!json::is_truthy(value)) return json::Json::object();
  if (!value.is_object()) {
    throw std::invalid_argument(std::string(what) + " is not a map");
  }
  return value;
}

}  // namespace

json::Json project_config_section(std::string_view name) {
  const std::optional<json::Json>& loaded = get_project_state().project_config;
  // A configuration that was not loaded becomes null here and so an empty object. The result is a
  // copy, which callers can keep across a suspension.
  const json::Json config = as_section(loaded.value_or(json::Json()), "project configuration");
  const auto found = config.find(std::string(name));
  if (found == config.end()) return json::Json::object();
  return as_section(*found, "project configuration section '" + std::string(name) + "'");
}

std::string config_command(const json::Json& section, std::string_view key) {
  const auto found = section.find(std::string(key));
  if (found == section.end() || found->is_null()) return "";
  if (!found->is_string()) {
    throw std::invalid_argument("project configuration value '" + std::string(key) +
                                "' is not a text");
  }
  return text::strip(found->get_ref<const std::string&>());
}

bool config_flag(const json::Json& section, std::string_view key) {
  const auto found = section.find(std::string(key));
  return found != section.end() && json::is_truthy(*found);
}

bool has_run_error(const ShellResult& result) {
  return result.error && !result.error->empty();
}

bool is_command_not_found(const ShellResult& result) {
  // A run error takes precedence: a status of 127 that comes with an error text is not read as a
  // missing program.
  return !has_run_error(result) && result.returncode == 127;
}

std::optional<CheckResult> confinement_end(const ShellResult& result, std::string_view subject,
                                           std::string_view were) {
  // Refusal is looked at first, because a command that never ran has no output to show. Only the
  // second case prints the tail.
  if (result.refused) {
    std::string why = result.error.value_or("");
    // Only the reason behind the prefix is kept, since the sentence built below supplies its own
    // opening.
    if (why.starts_with(kNotRunPrefix)) why.erase(0, kNotRunPrefix.size());
    std::string cause = std::string(subject) + " " + std::string(were) +
                        " not run: " + text::strip_control_sequences(why);
    cout("\n" + cause, "red");
    return CheckResult(CheckOutcome::kNotRun, std::move(cause));
  }
  if (!result.withheld) return std::nullopt;
  std::string cause = std::string(subject) + " failed confined: " + *result.withheld + ".";
  cout("\n" + cause, "red");
  print_output_tail(result);
  return CheckResult(CheckOutcome::kWithheld, std::move(cause));
}

void print_output_tail(const ShellResult& result, std::size_t max_lines) {
  std::string output = result.stdout_text;
  // Without this break the last line of standard output and the first of standard error would
  // merge and count as one line.
  if (!output.empty() && !result.stderr_text.empty() && output.back() != '\n') output += '\n';
  output += result.stderr_text;
  const std::vector<std::string> lines = text::splitlines(text::strip_control_sequences(output));
  // The comparison keeps the unsigned subtraction from wrapping for short output. With 50 lines
  // and a limit of 20, `first` is 30.
  std::size_t first = lines.size() > max_lines ? lines.size() - max_lines : 0;
  // Blank lines at the start of the window are dropped without reaching further back, so fewer
  // than `max_lines` may be shown. If the window holds nothing else, even the heading is left out.
  while (first < lines.size() && text::strip(lines[first]).empty())
    ++first;
  if (first == lines.size()) return;
  std::string tail =
      "\nThe end of the output of `" + text::escape_unprintable(result.command) + "`:";
  constexpr std::ptrdiff_t kLineCodePoints = 300;
  for (std::size_t i = first; i < lines.size(); ++i) {
    // Length is counted in code points so that the cut cannot split a multi-byte character. A line
    // of 301 keeps 300 and gains the ellipsis, one of 300 stays whole.
    const bool long_line = text::cp_length(lines[i]) > kLineCodePoints;
    tail += "\n  " + (long_line ? text::cp_slice(lines[i], 0, kLineCodePoints) + "…" : lines[i]);
  }
  cout(tail, "white");
}

std::vector<LlmModel> goal_step_models(LlmPurpose purpose) {
  // Requires `issue` to be set in the workflow state, so call this only while a goal is being
  // worked on.
  const std::optional<LlmFamily> family = get_workflow_state().issue->llm_family;
  std::optional<ai::FamilyName> preferred;
  if (family) preferred = *family;
  return ai::get_model_catalog(purpose, ThinkingLevel::DEFAULT, preferred);
}

aio::Awaitable<std::string> folder_tree_text() {
  // The copy is what gets moved into the awaited call, so the session's own list stays intact.
  std::vector<std::string> files = get_project_state().project_files;
  TreeOptions view;
  view.folders_only = true;
  view.include_summaries = true;
  const std::vector<std::string> lines = co_await build_tree(std::move(files), view);
  std::string tree;
  for (std::size_t i = 0; i < lines.size(); ++i)
    tree += (i == 0 ? "" : "\n") + lines[i];
  co_return tree;
}

std::string agent_reply_text(const json::Json& results) {
  const json::Json& reply = ai::first_answer(results);
  if (reply.is_string()) return reply.get_ref<const std::string&>();
  if (reply.is_null()) return "";
  return json::dumps_line(reply);
}

}  // namespace vilmep
