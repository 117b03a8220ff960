#include "vilmep/confinement/unconfined_runs.hpp"

#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/aio/thread.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/confinement/own_programs.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"

namespace vilmep {

bool is_unattended_run() {
  const json::Json& cli_options = get_state().cli_options;
  if (!cli_options.is_object()) return false;
  const auto goal = cli_options.find("goal");
  return goal != cli_options.end() && json::is_truthy(*goal);
}

aio::Awaitable<std::optional<std::string>> ask_to_run_unconfined(std::string command,
                                                                 std::string unavailable) {
  const std::string refusal = fmt::format(
      "{}commands cannot be confined here ({}), and running it unconfined needs the user's "
      "approval.",
      kNotRunPrefix, unavailable);
  if (!has_state()) co_return refusal;
  const std::string canonical = canonicalize_command(command);
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  const bool granted = get_workflow_state().approved_shell_commands.contains(canonical);
  const bool nobody_asked = (issue && issue->full_auto) || is_unattended_run();
  if (!granted && nobody_asked) co_return refusal;
  // A grant covers the command with what the user had seen of the goals' files.
  const UnlookedWrites written = co_await unlooked_writes_now();
  if (granted && written.paths.empty() && !written.lost) co_return std::nullopt;
  if (nobody_asked) co_return refusal;
  TerminalAppInterface* app = get_state().tui;
  if (app == nullptr) co_return refusal;
  cout(
      "\nCommands cannot be confined here. Vilmep needs your permission to run the following "
      "shell command unconfined:",
      "white");
  cout(fmt::format("\n{}", text::escape_unprintable(command)), "blue");
  cout("\n" + std::string(kUnconfinedNote), "white");
  if (const std::string note = left_out_of_path_note(); !note.empty()) cout("\n" + note, "white");
  if (const std::string files = describe_unlooked_writes(written); !files.empty())
    cout(files, "yellow");
  cout("\nGrant permission?");
  cout("  (G) Grant, just for this goal.", "yellow");
  cout("  (D) Deny, do not run the command.", "red");
  std::vector<std::string> keys{"g", "d"};
  const std::string choice = co_await app->get_choice(std::move(keys));
  app->disable_input("Continuing");
  mark_looked_at(written);
  if (choice != "g") co_return refusal;
  get_workflow_state().approved_shell_commands.insert(canonical);
  co_return std::nullopt;
}

aio::Awaitable<UnlookedWrites> unlooked_writes_now() {
  auto look = [root = get_project_state().project_root] { return unlooked_writes(root); };
  co_return co_await aio::to_thread(look);
}

}  // namespace vilmep
