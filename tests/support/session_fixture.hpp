// A session record for tests, registered with init_state for the fixture's lifetime.
//
//   TempDir dir;
//   FakeTerminalApp app;
//   SessionFixture session(dir.path(), &app);      // project root and terminal application
//   session.store.cli_options["no_index"] = true;
//   session.store.url_opener = [&](const std::string& url) { opened.push_back(url); ... };
//
// The tests of the commands and above also reach a services record of the real operations,
// connected to the record on first use, which they replace with their stand-ins:
//
//   session.services().commands.index_bootstrap = fake_bootstrap;
//   aio::run(command_handlers::init_cmd(session.command_context()));
//
// services() and command_context() are defined with the commands (session_services.cpp), so that
// only the test programs that use them link what lies below the commands.
// Only one SessionFixture may exist at a time (there is one session record per process).
#pragma once

#include <filesystem>
#include <memory>

#include "vilmep/session/session_store.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep {
struct Services;
}  // namespace vilmep

namespace vilmep::command_handlers {
struct CommandContext;
}  // namespace vilmep::command_handlers

namespace vilmep::testing {

// A session record rooted at `project_root`, registered for the fixture's lifetime.
class SessionFixture {
 public:
  explicit SessionFixture(const std::filesystem::path& project_root,
                          TerminalAppInterface* app = nullptr);
  ~SessionFixture();
  SessionFixture(const SessionFixture&) = delete;
  SessionFixture& operator=(const SessionFixture&) = delete;

  // The services record, made of the real operations and connected on first use.
  Services& services();
  // What the command dispatcher hands a handler for this session: the record and its services.
  command_handlers::CommandContext command_context();

  SessionStore store;

 private:
  std::shared_ptr<Services> services_;
};

}  // namespace vilmep::testing
