#include "vilmep/app/entry_point.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/aio/loop.hpp"
#include "base/log/logging.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/billing/usage_ledger.hpp"
#include "vilmep/confinement/goal_caches.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

int run_session(SessionStore& store, const AppRunner& run_app, std::FILE* err) {
  if (store.mcp_link_manager == nullptr)
    store.mcp_link_manager = std::make_shared<MCPLinkManager>();
  init_state(store);
  int status = 0;
  try {
    status = run_app(store);
  } catch (const std::exception& e) {
    logging::get_logger().exception("The application ended with an error");
    std::fprintf(err, "Error: %s\n", text::strip_control_sequences(e.what()).c_str());
    std::fflush(err);
    status = 1;
  }
  // What a goal's commands changed of the home's caches is undone before the program ends, so
  // that its mark goes too: the next start then keeps the caches.
  end_goal_caches();
  append_session_usage(store, err);
  return session_exit_status(store, status);
}

namespace {

bool runs_unattended_goal(const SessionStore& store) {
  const json::Json& options = store.cli_options;
  if (!options.is_object()) return false;
  const auto goal = options.find("goal");
  const auto exit = options.find("exit");
  return goal != options.end() && json::is_truthy(*goal) && exit != options.end() &&
         json::is_truthy(*exit);
}

}  // namespace

int unattended_goal_status(const SessionStore& store) {
  if (!runs_unattended_goal(store)) return 0;
  if (store.workflow.goal_status != GoalStatus::SUCCESS) return 1;
  const bool committed =
      store.workflow.goal_not_committed.empty() && !store.workflow.goal_staging_behind;
  return committed ? 0 : kGoalNotCommittedStatus;
}

int session_exit_status(const SessionStore& store, int app_status) {
  if (app_status == 1 || !runs_unattended_goal(store)) return app_status;
  return unattended_goal_status(store);
}

void append_session_usage(const SessionStore& store, std::FILE* err) {
  const json::Json& options = store.cli_options;
  if (!options.is_object()) return;
  const auto entry = options.find("usage");
  if (entry == options.end() || !entry->is_string() || entry->get<std::string>().empty()) return;
  const std::string path = entry->get<std::string>();
  std::optional<std::string> failure;
  try {
    const UsageState& usage = store.usage;
    UsageMetrics metrics{.input_tokens = usage.input_tokens,
                         .output_tokens = usage.output_tokens,
                         .cost = usage.session_cost,
                         .dev_time = usage.total_dev_time};
    failure = aio::run(usage_ledger(path, std::move(metrics)));
  } catch (const std::exception& e) {
    logging::get_logger().exception("Failed to write usage metrics after interactive run");
    failure = e.what();
  }
  if (!failure) return;
  std::fprintf(err, "vilmep: usage not saved to %s: %s\n",
               text::quote_unprintable_name(path).c_str(),
               text::strip_control_sequences(*failure).c_str());
  std::fflush(err);
}

}  // namespace vilmep
