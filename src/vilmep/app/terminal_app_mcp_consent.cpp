// The user's consent to the project's MCP servers: the configuration is read with the digest the
// user accepted for this project, and a file whose content was not accepted starts nothing. The
// user is shown its servers and asked; an unattended run cannot ask, so it starts none of them
// and says so.

#include <exception>
#include <filesystem>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/aio/task.hpp"
#include "base/aio/thread.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/app/terminal_app_mcp.hpp"
#include "vilmep/config/mcp_consent.hpp"
#include "vilmep/config/settings_store.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep {

namespace {

constexpr std::string_view kNotStarted = "The MCP servers of .vilmep/mcp.json were not started: ";
constexpr std::string_view kDeclined = "you did not accept them. /mcp reload asks again.";
constexpr std::string_view kUnattended =
    "this unattended run cannot ask you to accept them. Start vilmep in this project without "
    "--goal to review and accept them.";

}  // namespace

bool AppMcp::is_unattended() const {
  const json::Json& cli = store_.cli_options;
  if (!cli.is_object()) return false;
  auto goal = cli.find("goal");
  return goal != cli.end() && json::is_truthy(*goal);
}

aio::Awaitable<config::McpSettings> AppMcp::read_accepted_mcp_settings() {
  const std::filesystem::path root = store_.project.project_root;
  for (;;) {
    const std::string accepted = config::accepted_mcp_digest(store_.user_settings, root);
    auto read = [root, accepted] { return config::load_mcp_settings(root, accepted); };
    config::McpSettings settings = co_await aio::to_thread(read);
    if (settings.accepted || settings.servers.empty()) co_return settings;

    std::string_view why = kUnattended;
    if (!is_unattended()) {
      if (co_await ask_mcp_consent(settings.servers)) {
        // The file is read again under the new acceptance: a file changed meanwhile is asked
        // about again, never started on an answer about other content.
        config::save_user_setting_changes(store_.user_settings,
                                          {config::mcp_acceptance(root, settings.digest)});
        continue;
      }
      why = kDeclined;
    }
    settings.servers = json::Json::object();
    settings.diagnostics.push_back(std::string(kNotStarted) + std::string(why));
    co_return settings;
  }
}

aio::Awaitable<bool> AppMcp::ask_mcp_consent(json::Json servers) {
  // A sign-in under way gives the input box back when it ends: the question waits for it, so
  // that the box it borrows is the one it puts back.
  aio::Task<> login = store_.tasks.auto_login_task;
  if (login.valid() && !login.done() && login != aio::current_task()) {
    std::vector<aio::AnyTask> tasks = {login};
    co_await aio::wait_all(std::move(tasks));
  }

  ApprovalSnapshot snapshot = _snapshot_approval_input_state();
  app_.print("\nThis project's .vilmep/mcp.json would start these MCP servers:", "white");
  for (const std::string& line : config::describe_mcp_servers(servers))
    app_.print(line, "blue");
  app_.print(
      "\nStart them? Your answer holds for this content of the file; a changed file asks again.");
  app_.print("  (Y) Yes, start them.", "green");
  app_.print("  (N) No, start none of them.", "red");

  app_.input_future.reset();
  std::string answer;
  std::exception_ptr failure;
  try {
    std::vector<std::string> keys = {"y", "n"};
    answer = co_await app_.get_choice(keys);
  } catch (...) {
    failure = std::current_exception();
  }
  _restore_approval_input_state(snapshot);
  if (failure) std::rethrow_exception(failure);
  co_return text::to_lower(answer) == "y";
}

}  // namespace vilmep
