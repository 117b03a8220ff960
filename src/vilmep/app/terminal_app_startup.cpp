// TerminalApp: the start-up sequence. It waits for nothing: the work that needs the network, the
// MCP servers or a scan of the project is started in the background and runs only after it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/aio/thread.hpp"
#include "base/log/logging.hpp"

#include "vilmep/account/analytics.hpp"
#include "vilmep/account/login.hpp"
#include "vilmep/account/update_probe.hpp"
#include "vilmep/app/readme_reader.hpp"
#include "vilmep/app/terminal_app.hpp"
#include "vilmep/checkpoints/checkpoint_owners.hpp"
#include "vilmep/config/release_notes.hpp"
#include "vilmep/config/settings_store.hpp"
#include "vilmep/confinement/confinement.hpp"
#include "vilmep/confinement/own_programs.hpp"
#include "vilmep/goal_pipeline/commit_intent.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/logger.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/project_notes.hpp"
#include "vilmep/write_record/dead_runs.hpp"
#include "vilmep/write_record/kept_copies.hpp"

namespace vilmep {

namespace {

// Names a goal whose program was stopped during it and what it left changed; its copies stay.
// Only once the user has been told does it lose its mark.
aio::Awaitable<void> clean_checkpoints() {
  const UnfinishedGoals found = co_await aio::to_thread(review_checkpoints_on_startup);
  const std::string lines = describe_unfinished_goals(found);
  if (lines.empty()) co_return;
  cout(lines, "yellow");
  auto told = [found] { forget_unfinished_goals(found); };
  co_await aio::to_thread(told);
}

// Says whether a goal's commit that an earlier run was killed during was made, and finishes its
// staging when it was.
aio::Awaitable<void> resolve_interrupted_commit(std::filesystem::path root) {
  auto resolve = [root] { return goal_pipeline::resolve_commit_intent(root); };
  if (const std::optional<std::string> said = co_await aio::to_thread(resolve))
    cout(*said, "yellow");
}

// Checks once, off the loop, that the commands run without asking can be confined; says what
// they see when they can, why not and how to mend it when they cannot.
aio::Awaitable<void> report_confinement(ConfinementSettings settings, std::filesystem::path root) {
  auto check = [settings, root]() -> std::pair<ConfinementCheck, std::string> {
    const ConfinementCheck result = check_confinement(settings);
    if (result.state != ConfinementState::kReady) return {result, ""};
    return {result, confinement_summary(confinement_view(root, settings), settings)};
  };
  const std::pair<ConfinementCheck, std::string> found = co_await aio::to_thread(check);
  if (const std::string notice = confinement_notice(found.first); !notice.empty())
    cout(notice, "yellow");
  if (!found.second.empty()) cout(found.second);
}

// Gives vilmep's folder its .gitignore when it lacks one, removes the folders that runs of
// commands left when an earlier vilmep was killed, saying what of their writes landed, and says
// how much the kept copies hold and their bound.
aio::Awaitable<void> tidy_runs(std::filesystem::path root, std::uint64_t bound) {
  auto tidy = [root] {
    keep_own_folder_out_of_git(root);
    std::string said = clean_dead_runs(root);
    return std::make_tuple(std::move(said), kept_bytes(root), restorable_kept_bytes(root));
  };
  const auto [said, bytes, restorable] = co_await aio::to_thread(tidy);
  if (!said.empty()) cout("\n" + said, "yellow");
  if (bytes == 0) co_return;
  cout(fmt::format(
      "Copies kept in .vilmep/kept: {} on disk, {} of it of files git can give back "
      "or ignores (bound: {}, the {} setting; your only copies are kept whatever "
      "their size).",
      size_in_words(bytes), size_in_words(restorable), size_in_words(bound), kKeptBoundSetting));
}

aio::Awaitable<void> read_command_reference() {
  co_await readme_reader();
}

std::string version_display() {
  try {
    if (std::optional<std::string> version = installed_version()) {
      return "(Preview release: v" + *version + ")";
    }
    logging::get_logger().warning(
        "Could not determine current vilmep version for display. Using default message.");
  } catch (const std::exception& e) {
    logging::get_logger().warning(
        "An unexpected error occurred while fetching vilmep version for display: {}. Using "
        "default message.",
        e.what());
  }
  return "(Preview Release)";
}

// The user settings completed with the defaults, and whether to save them back: when completing
// changed them, except over a settings file that exists but could not be read as settings (that
// one is left for the user to mend). An unchanged file is not rewritten (a start costs no disk
// sync).
std::pair<json::Json, bool> load_and_complete_user_settings() {
  std::optional<json::Json> loaded = config::load_user_settings();
  json::Json settings = config::ensure_default_user_settings(loaded);
  std::error_code ec;
  const bool broken = !loaded && std::filesystem::exists(config::user_settings_path(), ec);
  const bool unchanged = loaded && *loaded == settings;
  return {std::move(settings), !broken && !unchanged};
}

// The root of the git repository that holds `folder` when it is a folder below that root (a
// ".git" folder or file in an enclosing folder); none when `folder` is the root itself or lies in
// no repository.
std::optional<std::filesystem::path> enclosing_repository_root(
    const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder / ".git", ec)) return std::nullopt;
  for (std::filesystem::path up = folder.parent_path(); !up.empty(); up = up.parent_path()) {
    if (std::filesystem::exists(up / ".git", ec)) return up;
    if (up == up.root_path()) break;
  }
  return std::nullopt;
}

bool should_auto_login(const json::Json& user_settings) {
  if (!user_settings.is_object() || !user_settings.contains("login")) return false;
  const json::Json& login = user_settings["login"];
  if (!login.is_object() || !login.contains("token")) return false;
  bool automatic = true;
  if (login.contains("auto")) {
    const json::Json& value = login["auto"];
    automatic = value.is_boolean() ? value.get<bool>() : !value.is_null();
  }
  return automatic;
}

bool truthy(const json::Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_number()) return value.get<double>() != 0.0;
  return !value.empty();
}

}  // namespace

void TerminalApp::on_mount() {
  logging::get_logger().info("Vilmep application mounted.");
  track_startup();
  session_store.tasks.current_mcp_settings_task = start_mcp_configuration_load();
  update_input_max_heights();

  held_output_.emplace();
  try {
    std::tie(session_store.user_settings, settings_to_save_) = load_and_complete_user_settings();
    if (session_store.user_settings.is_object() &&
        session_store.user_settings.contains("logging") &&
        truthy(session_store.user_settings["logging"])) {
      setup_tool_call_logging();
    }
    session_store.project.project_config = config::load_project_config();
    config::name_setting_problems();
    // Before anything starts a program: each is then found only where no confined command can
    // have put it.
    set_up_own_programs(session_store.project.project_root,
                        confinement_settings(session_store.user_settings));
  } catch (...) {
    held_output_.reset();
    throw;
  }
  const std::vector<StyledText> settings_notes = std::move(*held_output_);
  held_output_.reset();
  start_background_task(set_project_files());
  std::string last_goal = load_last_goal();
  session_store.workflow.last_goal =
      last_goal.empty() ? std::nullopt : std::optional<std::string>(last_goal);
  start_background_task(update_probe());
  start_background_task(check_version_lifecycle(&session_store));
  start_background_task(resolve_interrupted_commit(session_store.project.project_root));
  try {
    start_background_task(clean_checkpoints());
  } catch (const std::exception& e) {
    logging::get_logger().exception("Failed to schedule checkpoint cleanup task: {}", e.what());
  }
  session_store.tasks.auto_login_task = start_background_task(attempt_auto_login());
  start_background_task(read_command_reference());

  print_welcome();
  // A project can hold anything: the program's own folder must be a real one.
  if (std::optional<std::string> problem = own_files_problem(session_store.project.project_root)) {
    print("\n" + *problem, "red");
  }
  for (const StyledText& note : settings_notes)
    print_styled(note);
  if (const std::string passed_over = passed_over_notice(); !passed_over.empty())
    print(passed_over, "yellow");
  start_background_task(report_confinement(confinement_settings(session_store.user_settings),
                                           session_store.project.project_root));
  start_background_task(
      tidy_runs(session_store.project.project_root, kept_bound(session_store.user_settings)));

  if (should_auto_login(session_store.user_settings)) {
    disable_input("Logging you in");
  } else {
    receive_command();
  }
  if (session_store.cli_options.is_object() && session_store.cli_options.contains("goal") &&
      truthy(session_store.cli_options["goal"]) && headless_goal_runner) {
    start_background_task(headless_goal_runner());
  }
}

void TerminalApp::after_first_frame() {
  // Nothing else has run yet that could have saved the settings: no newer copy is overwritten.
  if (std::exchange(settings_to_save_, false)) {
    config::complete_user_settings_file(session_store.user_settings);
  }
}

void TerminalApp::print_welcome() {
  print("Welcome to Vilmep! \U0001F918", "bold");
  print(version_display());
  print_styled({{"\nWorking directory: ", "default"},
                {session_store.project.project_root.string(), "green"}});
  print("\n\U0001F446 Make sure the working directory above is the project root.", "yellow");
  if (const auto repository = enclosing_repository_root(session_store.project.project_root)) {
    print_styled(
        {{"\nThis folder lies inside the git repository at ", "yellow"},
         {repository->string(), "green"},
         {": goals work in this folder, and their commits go to that repository.", "yellow"}});
  }
  if (!config::RELEASE_NOTES.empty()) {
    print("\nNew Features:", "bold");
    for (std::string_view note : config::RELEASE_NOTES)
      print("  \u2022 " + std::string(note));
  }
  if (!is_initialised()) {
    print("\nSteps to start Vilin'! \U0001F918\n", "bold");
    // A saved sign-in is being used: the sign-in step is not shown.
    const bool signing_in = should_auto_login(session_store.user_settings);
    int step = 1;
    if (!signing_in) {
      print_styled(
          {{"  " + std::to_string(step++) + ". Log in using ", "default"}, {"/login", "green"}});
    }
    print_styled({{"  " + std::to_string(step++) + ". Add funds to your account using ", "default"},
                  {"/add-funds <amount>", "green"}});
    print_styled({{"  " + std::to_string(step) + ". Initialise Vilmep using ", "default"},
                  {"/init", "green"}});
    print_styled({{"\nOnce ready, tell Vilmep your goal using ", "default"}, {"/goal", "green"}});
    print_styled(
        {{"\nChat with Vilmep about your codebase using ", "default"}, {"/chat", "green"}});
  }
  print_styled({{"\nEnter ", "default"}, {"/help", "green"}, {" for instructions.", "default"}});
  print("\nSuggested workflows:", "bold");
  print_styled({{"  \u2022 If you know what you want, e.g. a new feature, use ", "default"},
                {"/goal", "green"},
                {".", "default"}});
  print_styled(
      {{"  \u2022 If unsure, e.g. debugging, start in ", "default"},
       {"/chat", "green"},
       {" to understand the issue, then ask the AI to launch a goal in the chat.", "default"}});
}

}  // namespace vilmep
