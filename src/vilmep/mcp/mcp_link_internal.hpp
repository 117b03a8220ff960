// Internals of the MCP client (mcp_link.hpp): the manager's state and the steps of starting,
// holding, discarding and stopping servers. Included only by the mcp_link*.cpp files and their
// tests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/aio/aio.hpp"
#include "base/json/json.hpp"
#include "base/log/logging.hpp"
#include "base/mcp/session.hpp"
#include "base/process/process.hpp"

#include "vilmep/mcp/mcp_link.hpp"

namespace vilmep {

// The fixed tails of MCPServerError texts.
namespace tail {
inline constexpr const char* kTimedOut = "' connection timed out.";
inline constexpr const char* kUnreachable = "' could not be reached.";
inline constexpr const char* kCompletionUnknown =
    "' disconnected during an operation; completion is unknown.";
inline constexpr const char* kDisconnected = "' disconnected.";
inline constexpr const char* kNoExecutable = "' executable was not found.";
inline constexpr const char* kBadDefinition = "' has an invalid configuration.";
inline constexpr const char* kBadParameters = "' has invalid configuration.";
inline constexpr const char* kNotConfigured = "' is not configured.";
inline constexpr const char* kManagerClosed = "' manager is closed.";
inline constexpr const char* kRejected = "' rejected authentication.";
inline constexpr const char* kMalformed = "' returned a malformed response.";
inline constexpr const char* kHttpError = "' returned an HTTP error.";
inline constexpr const char* kStartupCancelled = "' startup was cancelled.";
inline constexpr const char* kFailedToInitialize = "' failed to initialize.";
inline constexpr const char* kFailedOperation = "' failed to complete an operation.";
inline constexpr const char* kFailedToStart = "' failed to start.";
}  // namespace tail

// One server start-up and its shared result. Compared by identity only.
struct SessionEntry {
  explicit SessionEntry(aio::Future<std::shared_ptr<SafeSession>> r) : ready(std::move(r)) {}
  aio::Future<std::shared_ptr<SafeSession>> ready;
  aio::Task<void> task;
  std::shared_ptr<SafeSession> session;
  int waiters = 0;
};

// A standard input/output server's process, the owner task that recorded it, and whether it
// runs confined.
struct TrackedProcess {
  std::shared_ptr<process::Child> child;
  aio::AnyTask owner;
  bool confined = false;
};

// How to reach a server: the launch parameters or the address and headers.
struct TransportArgs {
  bool http = false;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> cwd;
  std::optional<process::Confinement> confinement;
};

class MCPLinkManager::Impl : public std::enable_shared_from_this<Impl> {
 public:
  using Clock = std::chrono::steady_clock;
  using Ready = aio::Future<std::shared_ptr<SafeSession>>;

  explicit Impl(Timing timing);

  // Session manager.
  static aio::Awaitable<std::shared_ptr<SafeSession>> get_session(std::shared_ptr<Impl> self,
                                                                  std::string server_name,
                                                                  std::optional<Json> definition);
  aio::Awaitable<std::shared_ptr<SafeSession>> await_session(const std::string& server_name,
                                                             std::shared_ptr<SessionEntry> entry,
                                                             aio::Lock& lock);
  aio::Awaitable<void> release_waiter(const std::string& server_name,
                                      std::shared_ptr<SessionEntry> entry, aio::Lock& lock,
                                      bool cancelled);
  std::string get_server_status(const std::string& server_name) const;

  // Owner task and transports.
  std::shared_ptr<SessionEntry> start_server(const std::string& server_name,
                                             const Json& definition);
  static aio::Awaitable<void> serve_server(std::shared_ptr<Impl> self, std::string server_name,
                                           Json definition, Ready ready);
  aio::Awaitable<void> serve_with_retries(const std::string& server_name,
                                          const TransportArgs& transport_args, Ready ready);
  aio::Awaitable<void> retry_delay(int attempt);
  aio::Awaitable<void> serve_transport(const std::string& server_name,
                                       const TransportArgs& transport_args, Ready ready);
  static TransportArgs transport_arguments(const std::string& server_name, const Json& definition);
  static TransportArgs server_parameters(const std::string& server_name, const Json& definition);
  static void report_failure(const Ready& ready, const MCPServerError& error);
  static void consume_task_result(const aio::AnyTask& task);

  // Stopping.
  aio::Awaitable<bool> close_server(std::string server_name);
  // Waits until no process of `group` runs, or `deadline`; answers which.
  static aio::Awaitable<bool> group_gone(pid_t group, Clock::time_point deadline);
  aio::Awaitable<void> aclose(std::optional<Seconds> timeout);
  aio::Awaitable<void> discard_session(std::string server_name, const SafeSession* session);
  // Holds the manager's state, like serve_server: its task may outlive the manager.
  static aio::Awaitable<void> stop_entry(std::shared_ptr<Impl> self, std::string server_name,
                                         std::shared_ptr<SessionEntry> entry,
                                         aio::Duration timeout);
  aio::Awaitable<void> shutdown_all_sessions(std::optional<Seconds> timeout);
  aio::Awaitable<std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>>>
  take_all_entries();
  void finish_shutdown(
      const std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>>& entries,
      const std::vector<aio::AnyTask>& done, const std::vector<aio::AnyTask>& pending);

  // Process clean-up.
  void forget_process(const std::string& server_name, const aio::AnyTask& task);
  static void signal_process_tree(process::Child& process, const char* signal_name);
  static aio::Awaitable<bool> wait_for_process(std::shared_ptr<process::Child> process,
                                               aio::Duration timeout);
  aio::Awaitable<void> force_process_cleanup(std::string server_name, Clock::time_point deadline);
  void kill_unclosed_processes();

  aio::Lock* find_lock(const std::string& server_name);
  aio::Lock& lock_for(const std::string& server_name);
  // Removes the server's entry when it is still `entry`.
  void remove_if_current(const std::string& server_name, const SessionEntry* entry);
  std::shared_ptr<SessionEntry> take_entry(const std::string& server_name);

  Timing timing;
  std::map<std::string, std::shared_ptr<SessionEntry>> sessions;
  std::map<std::string, std::unique_ptr<aio::Lock>> locks;
  std::vector<std::string> lock_order;  // the names of `locks` in the order first requested
  std::map<std::string, TrackedProcess> processes;
  std::map<std::string, StdioLaunch> launches;
  // What the tool listings all sessions keep hold together.
  std::shared_ptr<mcp::ListingPool> listing_pool;
  bool closed = false;
};

// The logger of the MCP client, "vilmep.mcp_link".
logging::Logger& mcp_link_log();

// "MCP server '<name>" + tail (every tail starts with the closing quote); a name that would not
// show as it is appears escaped and quoted as Python's repr() has it instead.
MCPServerError server_error(const std::string& server_name, const char* tail);

// The server name as Python's repr() shows it, for log lines.
std::string repr_name(const std::string& server_name);

// Whether `error` says that the program to start does not exist.
bool is_file_not_found(const std::exception_ptr& error);

}  // namespace vilmep
