// The `vilmep` program: reads the command line, then runs one session of the terminal
// application.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "vilmep/app/command_line.hpp"
#include "vilmep/app/entry_point.hpp"
#include "vilmep/app/headless_goal.hpp"
#include "vilmep/app/start_folder.hpp"
#include "vilmep/app/terminal_app_run.hpp"
#include "vilmep/command_handlers/services.hpp"
#include "vilmep/goal_pipeline/goal_pipeline.hpp"
#include "vilmep/session/session_store.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  vilmep::CommandLine command_line = vilmep::parse_command_line(args);
  // Both texts are printed before the exit code is looked at, so a command line that ends the
  // program still shows its message.
  std::fputs(command_line.out.c_str(), stdout);
  std::fputs(command_line.err.c_str(), stderr);
  if (command_line.exit_code) return *command_line.exit_code;
  if (std::optional<std::string> problem = vilmep::home_problem()) {
    std::fputs((*problem + "\n").c_str(), stderr);
    return 1;
  }
  // Descriptor 0 is standard input, so `interactive` is true only when that is a terminal. A false
  // answer ends the program with 1 before the services are created.
  if (!vilmep::confirm_start_folder(
          {.folder = std::filesystem::current_path(), .interactive = ::isatty(0) == 1})) {
    return 1;
  }

  vilmep::Services services = vilmep::real_services();
  vilmep::SessionStore store;
  // `store` is declared after `services`, so it is destroyed first, and both outlive run_session.
  vilmep::connect_services(store, services);
  store.cli_options = std::move(command_line.cli_options);
  // The session's result becomes the exit status of the program.
  return vilmep::run_session(
      store,
      [](vilmep::SessionStore& session) {
        return vilmep::run_terminal_app(session, [] { return vilmep::headless_goal(); });
      },
      stderr);
}
