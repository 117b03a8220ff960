// Small pieces the goal execution steps share: a section of the project configuration held in
// the session record with its texts and switches, a shell result's failure, the step's models,
// the folder tree for a prompt, and the text of an agent's final answer.
//
//   json::Json linting = project_config_section("linting");   // {} when absent or empty
//   std::string check = config_command(linting, "check");     // trimmed, "" when absent
//   if (!config_flag(linting, "enabled")) ...
//   auto models = goal_step_models(LlmPurpose::LINT_STEP);     // the goal's family first
//   std::string reply = agent_reply_text(co_await model_gateway(models, prompt, params));
//
// The configuration is read as held in the session record, never from the file. Loop thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/models/model_catalog.hpp"

namespace vilmep {

// The section `name` of the session's project configuration: an empty object when the
// configuration is not loaded or empty, or the section is absent or empty. Throws
// std::invalid_argument when the configuration or the section is neither of those nor an object.
json::Json project_config_section(std::string_view name);

// The text under `key` with white space stripped at both ends; "" when absent, null or empty.
// Throws std::invalid_argument when the value is something other than a text.
std::string config_command(const json::Json& section, std::string_view key);

// Whether the value under `key` is truthy (present and not false, zero, null or empty).
bool config_flag(const json::Json& section, std::string_view key);

// Whether the command could not run or did not finish in time (a non-empty `error`).
bool has_run_error(const ShellResult& result);

// How a check step of a goal (tests, lint, build) ended. `kFailed`: the check still fails after
// its repair, or could not run to its end. `kCommandNotFound`: the configured command names a
// program the shell cannot find (exit status 127), a settings problem no model can repair.
// `kWithheld`: the command failed confined for want of what the confinement withholds
// (ShellResult::withheld), which no model is asked to repair. `kNotRun`: confinement cannot be
// set up and running the command unconfined was refused.
enum class CheckOutcome { kPassed, kSkipped, kFailed, kCommandNotFound, kWithheld, kNotRun };

// A check step's outcome, and for kWithheld and kNotRun the sentence that says why (as the
// screen showed it, without its line break).
struct CheckResult {
  CheckResult(CheckOutcome outcome = CheckOutcome::kFailed, std::string cause = {})
      : outcome(outcome), cause(std::move(cause)) {}
  operator CheckOutcome() const { return outcome; }

  CheckOutcome outcome;
  std::string cause;
};

// The end of a check whose command was not run (`result.refused`) or failed confined for what
// the confinement withholds (`result.withheld`): prints "<subject> <were> not run: <why>" or
// "<subject> failed confined: <what and the setting>" in red (the latter with the end of the
// output) and answers it; none for any other result. `subject`: "The tests", "The build"; `were`:
// "were", "was".
std::optional<CheckResult> confinement_end(const ShellResult& result, std::string_view subject,
                                           std::string_view were);

// Whether the shell could not find the command's program (status 127 from `sh -c`).
bool is_command_not_found(const ShellResult& result);

// Prints the end of a command's output (its last `max_lines` lines of standard output, then of
// standard error), control sequences removed, under a line that names the command. Prints
// nothing when the command printed nothing.
void print_output_tail(const ShellResult& result, std::size_t max_lines = 20);

// The fail-over models for `purpose` at the default thinking level, the goal record's
// `llm_family` (when set) first.
std::vector<LlmModel> goal_step_models(LlmPurpose purpose);

// The project's folder tree for a prompt: build_tree of the project files, folders only, with
// their stored summaries, the lines joined by "\n" (no final line break; "" for no files).
aio::Awaitable<std::string> folder_tree_text();

// The final text of a free-text agent request: the first result (an answer text as it is, null
// as "", anything else in its one-line JSON form). Throws ai::NoAnswerError for an empty list.
std::string agent_reply_text(const json::Json& results);

}  // namespace vilmep
