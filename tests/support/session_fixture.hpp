// A session record for tests, registered with init_state for the fixture's lifetime, with a
// services record of the real operations that tests replace with their stand-ins.
//
//   TempDir dir;
//   FakeTerminalApp app;
//   SessionFixture session(dir.path(), &app);      // project root and terminal application
//   session.store.cli_options["no_index"] = true;
//   session.services.url_opener = [&](const std::string& url) { opened.push_back(url); ... };
//   aio::run(command_handlers::init_cmd(session.command_context()));
//
// Only one SessionFixture may exist at a time (there is one session record per process).
#pragma once

#include <filesystem>

#include "vilmep/command_handlers/command_context.hpp"
#include "vilmep/services.hpp"
#include "vilmep/session/session_store.hpp"

#include "tests/support/temp_files.hpp"

namespace vilmep::testing {

// A session record rooted at `project_root`, registered for the fixture's lifetime.
class SessionFixture {
 public:
  explicit SessionFixture(const std::filesystem::path& project_root,
                          TerminalAppInterface* app = nullptr);
  ~SessionFixture();
  SessionFixture(const SessionFixture&) = delete;
  SessionFixture& operator=(const SessionFixture&) = delete;

  // What the command dispatcher hands a handler for this session: the record and its services.
  command_handlers::CommandContext command_context() { return {store, services}; }

  Services services = real_services();
  SessionStore store;
};

}  // namespace vilmep::testing
