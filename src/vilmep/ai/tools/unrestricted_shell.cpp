/*
 * Decides whether a model's shell command may run, asking a person at the terminal when a check
 * objects, and hands the decision to run_shell_tool. approve_shell_run goes from silent approvals
 * (yolo mode, earlier grants, policy and git checks passed) to refusals without a question (full
 * auto, unattended) and only then to the prompt. Grants and yolo mode are session state that later
 * calls read. In the result, `refusal` stops the command, while `by_person` is set only by a yes
 * at this prompt and makes run_shell_tool lift the confinement.
 */
#include "vilmep/ai/tools/unrestricted_shell.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/ai/tools/shell_git_settings.hpp"
#include "vilmep/ai/tools/shell_policy.hpp"
#include "vilmep/ai/tools/tool_arguments.hpp"
#include "vilmep/confinement/own_programs.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/confinement/unconfined_runs.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"
#include "vilmep/write_record/unlooked_writes.hpp"

namespace vilmep::ai::tools {

namespace {

constexpr std::string_view kContinuing = "Continuing";

// Yolo mode ends the questions, not the confinement: only a command the person saw at the
// prompt runs unconfined.
constexpr std::string_view kYoloNotice =
    "\nYOLO mode enabled for this goal. All commands will be allowed: they run without asking, "
    "still confined.";
constexpr std::string_view kYoloNoticeRunsNow =
    "\nYOLO mode enabled for this goal. All commands will be allowed: this one runs unconfined, "
    "as you allowed it; later ones run without asking, still confined.";

// Throws instead of refusing; under run_shell_tool the error becomes a failure answer, so the
// command does not run without a terminal to ask at.
TerminalAppInterface& shell_terminal_app() {
  TerminalAppInterface* app = get_state().tui;
  if (app == nullptr) throw std::runtime_error("no terminal application to ask for permission");
  return *app;
}

void print_prompt(std::string_view command, std::string_view reason, bool runs_now,
                  const UnlookedWrites& written) {
  cout("\nVilmep needs your permission to run the following shell command:", "white");
  // Both are the model's text: every line break, control, bidirectional or zero-width character
  // shows as its escape, so that neither can hide what runs or add a line of its own.
  cout(fmt::format("\n{}", text::escape_unprintable(command)), "blue");
  cout("\nReason: " + text::escape_unprintable(reason), "white");
  if (runs_now) {
    cout("\n" + std::string(kUnconfinedNote), "yellow");
    if (const std::string note = left_out_of_path_note(); !note.empty())
      cout("\n" + note, "yellow");
    if (const std::string files = describe_unlooked_writes(written); !files.empty())
      cout(files, "yellow");
  }
  cout("\nGrant permission?");
  cout("  (Y) Yolo, allow all commands for this goal.", "green");
  cout("  (G) Grant, just for this goal.", "yellow");
  cout("  (D) Deny, do not run the command.", "red");
  cout("  (R) Deny, and provide a reason.", "red");
  cout("\nCtrl+R to reset.", "white");
}

// Asks for the reason of a denial; the message the answer then carries.
aio::Awaitable<std::string> denial_message(TerminalAppInterface* app, std::string policy_message) {
  cout("\nPlease provide a reason for the denial:", "default");
  get_workflow_state().input_mode = InputMode::WAITING_FOR_TEXT;
  app->enable_input("Enter your reason here (Ctrl+S/Ctrl+Enter to submit)");
  const std::string submitted = co_await app->wait_for_input();
  app->disable_input(kContinuing);
  const std::string reason = text::strip(submitted);
  // Without a reason the answer falls back to the policy's message, as with a plain denial.
  if (reason.empty()) co_return policy_message;
  cout("\nDenial reason: " + text::strip_control_sequences(reason), "blue");
  co_return "PERMISSION DENIED - The user provided the following reason for denying "
            "permission:\n\n" +
      reason;
}

}  // namespace

aio::Awaitable<ShellApproval> approve_shell_run(std::string command, std::string reason,
                                                bool runs_now) {
  ShellApproval approval;
  // Holding the pointer keeps this goal's object alive over the waits below, so a yolo answer
  // lands on the goal that was asked about.
  const std::shared_ptr<Issue> issue = get_workflow_state().issue;
  if (issue->yolo.get()) co_return approval;
  // The grant set is looked up and filled with this same form; differing forms would make a
  // granted command ask again.
  const std::string canonical = canonicalize_command(command);
  // A grant lets the command run again without asking, but nobody looks at these runs: what they
  // run may have changed since (a test file the model rewrote), so they run confined.
  if (get_workflow_state().approved_shell_commands.contains(canonical)) co_return approval;
  const ShellPolicyScope scope = shell_policy_scope(ShellReach::kRunChecks);
  std::pair<bool, std::optional<std::string>> verdict =
      is_command_blocked(command, shell_project_config(), scope);
  // The git check runs only for commands the policy lets through; its message takes the policy's
  // place, so the steps below treat both refusals alike.
  if (!verdict.first) {
    verdict.second = co_await git_settings_refusal(command, scope.project_root);
    if (!verdict.second) co_return approval;
  }
  // A block without a message still refuses: run_shell_tool tests whether `refusal` is present,
  // and an empty string is.
  const std::string policy_message = verdict.second.value_or("");
  // Checked before the unattended case, so when both hold the model gets the policy's own message.
  if (issue->full_auto) {
    approval.refusal = policy_message;
    co_return approval;
  }
  if (is_unattended_run()) {
    approval.refusal = std::string(kUnattendedShellRefusal);
    co_return approval;
  }

  TerminalAppInterface& app = shell_terminal_app();
  // What the goals wrote that a command run as the user may load is named before the yes.
  UnlookedWrites written;
  if (runs_now) written = co_await unlooked_writes_now();
  print_prompt(command, reason, runs_now, written);
  std::vector<std::string> keys{"y", "g", "d", "r"};
  const std::string choice = co_await app.get_choice(std::move(keys));
  app.disable_input(kContinuing);
  // Reached after any answer, a denial included; a wait that throws leaves these files unmarked.
  mark_looked_at(written);
  if (choice == "y") {
    issue->yolo.set(true);
    cout(runs_now ? kYoloNoticeRunsNow : kYoloNotice, "yellow");
    approval.by_person = true;
    co_return approval;
  }
  if (choice == "g") {
    get_workflow_state().approved_shell_commands.insert(canonical);
    approval.by_person = true;
    co_return approval;
  }
  if (choice == "r") {
    std::string denial = co_await denial_message(&app, policy_message);
    approval.refusal = std::move(denial);
    co_return approval;
  }
  // Covers "d" and any value other than the three tested above, so an unexpected choice denies.
  approval.refusal = policy_message;
  co_return approval;
}

aio::Awaitable<std::optional<std::string>> approve_shell_command(std::string command,
                                                                 std::string reason) {
  // `by_person` is dropped here, so the caller learns whether the command may run but not who
  // allowed it.
  ShellApproval approval =
      co_await approve_shell_run(std::move(command), std::move(reason), /*runs_now=*/false);
  std::optional<std::string> refusal = std::move(approval.refusal);
  co_return refusal;
}

aio::Awaitable<std::string> unrestricted_shell(std::string command, std::string reason,
                                               ShellToolOptions options) {
  logging::get_logger().info("[TOOL] unrestricted_shell({})", command);
  // `prepared` is the trimmed text, so the prompt shows what will run. `reason` is copied into
  // each call, and the coroutine does not depend on the lambda's lifetime.
  ShellDecision decide = [reason = std::move(reason)](std::string prepared) {
    return approve_shell_run(std::move(prepared), reason, /*runs_now=*/true);
  };
  co_return co_await run_shell_tool(std::move(command), decide, options);
}

Tool unrestricted_shell_tool() {
  return Tool{"unrestricted_shell", AsyncToolFunction([](json::Json arguments, RequestContext&) {
                // These checks run before the coroutine starts, so bad arguments throw out of the
                // tool function instead of becoming a shell_error answer.
                check_tool_arguments(arguments, "unrestricted_shell", {"command", "reason"});
                return unrestricted_shell(text_argument(arguments, "command"),
                                          text_argument(arguments, "reason"));
              })};
}

}  // namespace vilmep::ai::tools
