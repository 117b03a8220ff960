// Small helpers nearly every subsystem uses: console output and input hand-back, background
// tasks, shell commands, the one path resolver of the agent's file tools, the last goal and
// proposal files, and the texts some prompts embed.
//
//   cout("\nCreated " + path, "green");          // through the terminal application
//   receive_command();                            // back to command mode, input enabled
//   state.tasks.current_init_task = background_task(index_bootstrap(), "init");
//   ShellResult r = co_await run_shell_command("make test", {.timeout = 300s});
//   fs::path p = resolve_abs_path("src/main.cpp");  // throws OutsideProjectRootError
//
// Everything here runs on the loop thread unless a function says otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aio/task.hpp"
#include "base/json/json.hpp"

#include "vilmep/terminal/terminal_app_interface.hpp"
#include "vilmep/session/goal_record.hpp"

namespace vilmep {

// Prints one entry through the terminal application's print with `style` ("red", "yellow",
// "green", "white", "blue", "bold", "bold green", "markdown"...). While no application exists,
// writes the text and a line break to standard output with control sequences removed.
void cout(std::string_view text, std::string_view style = "default");
// Prints the runs of `text` as one entry, each in its own style (plain text without an
// application).
void cout(const StyledText& text);

// Hands the input box back to the user: input mode COMMAND, then the application's
// enable_input. Needs the session record.
void receive_command();

namespace internal {
void log_background_failure(const aio::AnyTask& task);
void keep_background_task(const aio::AnyTask& task);
}  // namespace internal

// Starts `coroutine` as a task on the running loop (none of it runs before this returns) and
// answers the task. While a session record exists, the task is kept in its `background_tasks`
// until it ends, so that shutdown cancels it. A failure of the task is logged at ERROR with the
// task's name.
template <class T>
aio::Task<T> background_task(aio::Awaitable<T> coroutine, std::string name = {}) {
  aio::Task<T> task = aio::spawn(std::move(coroutine), std::move(name));
  task.add_done_callback(internal::log_background_failure);
  internal::keep_background_task(task);
  return task;
}

inline constexpr std::chrono::seconds kDefaultShellTimeout{300};

struct ShellOptions {
  std::optional<std::chrono::milliseconds> timeout = kDefaultShellTimeout;
};

// What run_shell_command reports. Its JSON form holds the keys "command", "stdout", "stderr",
// "returncode", "error" and "timed_out", in that order.
struct ShellResult {
  std::string command;
  std::string stdout_text;  // captured output, UTF-8 (invalid bytes replaced)
  std::string stderr_text;
  std::optional<int> returncode;     // exit status (minus the signal number); none if never run
  std::optional<std::string> error;  // set when the command could not run or timed out
  bool timed_out = false;

  json::Json to_json() const;
};

// Runs `command` with /bin/sh -c in the project root (the current directory before the session
// record exists), in a process group of its own, on a worker thread. Output is captured up to
// 10 MiB per stream. At the time-out the whole process tree is killed. Never throws for a
// command that fails or cannot start: the result says so.
aio::Awaitable<ShellResult> run_shell_command(std::string command, ShellOptions options = {});

// As run_shell_command for a program and its arguments, without a shell: argv[0] without "/" is
// looked up in PATH. The result's `command` is the words joined by blanks.
aio::Awaitable<ShellResult> run_command(std::vector<std::string> argv, ShellOptions options = {});

// The canonical form kept in the approved-command set: the trimmed command with every run of
// blanks outside quotes reduced to one space. Commands with equal canonical forms run the same.
std::string canonicalize_command(std::string_view command);

// `values` completed with every key of `defaults` it lacks (appended in the defaults' order);
// nested objects are completed key by key; present values win.
json::Json apply_defaults(const json::Json& values, const json::Json& defaults);

// Whether first-time initialisation has completed for the current project: its .vilmepignore
// exists and no set-up is pending.
bool is_initialised();

// The pending mark of a first-time set-up: set when it begins, removed when it has completed.
// Throw std::system_error (or std::filesystem::filesystem_error) when the file cannot be written
// or removed.
void mark_setup_started();
void mark_setup_completed();

// Write the text to LAST_GOAL_FILE / LAST_PROPOSAL_FILE under the project root; a failure is
// logged, not raised.
void save_last_goal(std::string_view text);
void save_last_proposal(std::string_view text);
// The saved goal text; empty when there is none or it cannot be read.
std::string load_last_goal();

// The project configuration's positive "dev_rate", else DEV_RATE.
double get_dev_rate();

// The hours as "<h>h <m>m" ("1h 30m"), rounded to whole minutes; negative values give "0h 0m".
std::string format_hours_to_h_m(double hours);

// The text of AGENTS.md in `project_root`; empty when absent or unreadable.
std::string get_agents_file_contents(const std::filesystem::path& project_root);

// The questions and answers as Markdown for a prompt; empty for an empty list.
std::string print_clarification(const std::vector<Clarification>& clarification);

// The changed files as a Markdown list for a prompt's "# Modified Files" section.
std::string collate_deltas(const std::vector<FileDelta>& deltas);

// Whether a lower-case media type without parameters denotes text.
bool is_text_mime(std::string_view mime_type);

// A path that resolves outside the project root.
class OutsideProjectRootError : public std::runtime_error {
 public:
  explicit OutsideProjectRootError(std::string path);
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// The absolute path of `path` (relative ones start at the project root) by files::real_path: a
// path that ends outside the root, through "..", an absolute path or a link (also one after a
// missing name), throws OutsideProjectRootError; a link loop or a name that cannot be examined,
// std::system_error. The second form resolves against `root` instead of the session's.
std::filesystem::path resolve_abs_path(std::string_view path);
std::filesystem::path resolve_abs_path(std::string_view path, const std::filesystem::path& root);

// The operating system and the shell the shell tools run commands in.
struct Environment {
  std::string os;
  std::string shell;
};
Environment detect_environment();

// A slash command split into its word and parameters.
struct ParsedCommand {
  std::string command;              // with its "/", as typed
  std::vector<std::string> params;  // words after it, quotes removed
  bool operator==(const ParsedCommand&) const = default;
};

// None unless `line` (already stripped) starts with "/". Words are split like a shell's
// ("/linting set \"npm run lint\"" gives three words); with unbalanced quotes, at blanks.
std::optional<ParsedCommand> parse_command(std::string_view line);

}  // namespace vilmep
