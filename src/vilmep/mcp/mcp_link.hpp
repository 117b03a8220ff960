// The MCP client of one user session: one shared, initialized session per configured MCP
// server, over standard input/output or Streamable HTTP.
//
//   MCPLinkManager manager;
//   std::shared_ptr<SafeSession> s = co_await manager.get_session("files", definition);
//   Json page = co_await s->list_tools();          // MCPServerError on any failure
//   co_await manager.aclose(time_left);            // at exit
//
// get_session starts a server on first use (up to MAX_CONNECTION_ATTEMPTS attempts with
// back-off) and every concurrent caller shares that start-up and receives the same SafeSession.
// A server's owner task holds its transport until the server is closed, discarded after a lost
// connection, shut down, or the connection ends. Every failure reaches callers as an
// MCPServerError whose text is "MCP server '<name>" plus one fixed tail: never the raw error,
// the command, URL, headers, environment or anything the server printed. Cancellation passes
// through unchanged. Stopping never raises for a server's failure; it logs through the logger
// "vilmep.mcp_link" and ends each server's process tree within fixed deadlines.
//
// Construction does no input or output and needs no running loop. Loop-thread only. The
// manager's state lives as long as any of its tasks, so the object may be
// destroyed while a stopped server still winds down; call aclose() before the loop ends.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/aio/awaitable.hpp"
#include "base/mcp/listing.hpp"
#include "base/process/confinement.hpp"
#include "base/process/passed_environment.hpp"

#include "vilmep/env.hpp"
#include "vilmep/seconds.hpp"

namespace mcp {
class ClientSession;
}  // namespace mcp

namespace vilmep {

using Json = nlohmann::ordered_json;

// The only error by which the MCP client reports a failure.
class MCPServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The initialize exchange of a new session failed; `cause` is why. Never reaches callers.
class InitializationFailure : public std::exception {
 public:
  explicit InitializationFailure(std::exception_ptr cause) : cause(std::move(cause)) {}
  const char* what() const noexcept override { return "initialization failed"; }
  std::exception_ptr cause;
};

class SafeSession;

// How a standard input/output server starts: the program to run in place of its command (the
// path it was resolved to when the user accepted it; empty: the command as written, or, confined,
// a program that was not found), the folder it starts in, the confinement it runs in (none:
// unconfined), and the environment it starts from before its own `env` entries (none: vilmep's).
struct StdioLaunch {
  std::string program;
  std::optional<std::string> cwd;
  std::optional<process::Confinement> confinement;
  std::optional<process::EnvironmentEntries> environment;
};

class MCPLinkManager {
 public:
  static constexpr int MAX_CONNECTION_ATTEMPTS = 3;
  static constexpr double INITIAL_BACKOFF_SECONDS = 0.25;
  static constexpr double MAX_BACKOFF_SECONDS = 1.0;
  static constexpr int CONNECTION_TIMEOUT_SECONDS = 10;
  static constexpr int INITIALIZATION_TIMEOUT_SECONDS = 10;
  static constexpr double SHUTDOWN_TIMEOUT_SECONDS = 5.0;
  static constexpr double SHUTDOWN_GRACE_SECONDS = 0.5;

  // The time limits in use; tests shorten them.
  struct Timing {
    using Millis = std::chrono::milliseconds;
    Millis initial_backoff = seconds_to_millis(INITIAL_BACKOFF_SECONDS);
    Millis max_backoff = seconds_to_millis(MAX_BACKOFF_SECONDS);
    Millis connection_timeout = std::chrono::seconds(CONNECTION_TIMEOUT_SECONDS);
    Millis initialization_timeout = std::chrono::seconds(INITIALIZATION_TIMEOUT_SECONDS);
    Millis shutdown_timeout = seconds_to_millis(SHUTDOWN_TIMEOUT_SECONDS);
    Millis shutdown_grace = seconds_to_millis(SHUTDOWN_GRACE_SECONDS);
    // Connecting to a Streamable HTTP server, and silence while reading its answer.
    Millis http_timeout = std::chrono::seconds(30);
    Millis http_read_timeout = std::chrono::seconds(300);
    // A server's time to end after its input closes.
    Millis stdio_close_timeout = std::chrono::seconds(2);
    // The longest line a stdio server may send (one message: an answer, a listing's page); none:
    // mcp::StdioOptions' own.
    std::optional<std::size_t> stdio_max_line_bytes;
    // One page of a tool listing.
    Millis list_timeout = std::chrono::seconds(MCP_TIMEOUT_SECONDS);
    // A whole listing: its pages, entries, bytes and time, all pages together. Its entries,
    // bytes and values bound also what the listings all servers' sessions keep hold together.
    mcp::ListingLimits listing{.max_time = std::chrono::seconds(MCP_TIMEOUT_SECONDS)};
  };

  // Where a failure happened, for safe_failure.
  enum class Phase { kConnect, kInitialize, kOperation };
  struct FailureDetails {
    std::exception_ptr error;  // the underlying failure
    Phase phase;
  };

  MCPLinkManager();
  explicit MCPLinkManager(Timing timing);
  ~MCPLinkManager();
  MCPLinkManager(const MCPLinkManager&) = delete;
  MCPLinkManager& operator=(const MCPLinkManager&) = delete;

  // True from construction until aclose().
  bool is_open() const noexcept;

  // The server's session, started on first use. `definition` is the server's entry of the MCP
  // configuration (none when the name is not configured); it is checked only when no live
  // session exists. Throws MCPServerError.
  aio::Awaitable<std::shared_ptr<SafeSession>> get_session(std::string server_name,
                                                           std::optional<Json> definition);

  // How the standard input/output server `server_name` starts from its next start on; a server
  // without one starts as its definition says.
  void set_stdio_launch(const std::string& server_name, StdioLaunch launch);

  // "not connected", "connecting", "connected" or "disconnected". Starts nothing.
  std::string get_server_status(const std::string& server_name) const;

  // The servers whose process runs unconfined now, and those starting whose launch is not
  // confined (an HTTP server's start among them). Starts nothing.
  std::set<std::string> unconfined_servers() const;

  // Stops one server within SHUTDOWN_TIMEOUT_SECONDS; its next get_session starts it afresh.
  // Answers whether it is known to have ended: its session's task finished and no process of its
  // process group runs any more (what the polite stop left of the group is killed); true for a
  // server that was not running. Never throws for the server's failure (it is logged).
  aio::Awaitable<bool> close_server(std::string server_name);

  // Refuses further get_session calls and stops every server within the shorter of
  // SHUTDOWN_TIMEOUT_SECONDS and `timeout`, killing whatever server process is still running.
  aio::Awaitable<void> aclose(std::optional<Seconds> timeout = std::nullopt);

  // Failure classification (pure functions).
  static bool is_retryable(const std::exception_ptr& error);
  static bool is_lost_session_error(const std::exception_ptr& error);
  static bool malformed_response(const std::exception_ptr& error);
  static MCPServerError safe_failure(const std::string& server_name,
                                     const std::exception_ptr& error, Phase phase);
  static FailureDetails failure_details(const std::exception_ptr& error);
  static MCPServerError missing_executable(const std::string& server_name);
  static MCPServerError startup_cancelled(const std::string& server_name);

  // The back-off after failed attempt `attempt` (from 0).
  static std::chrono::milliseconds backoff_seconds(int attempt);
  static std::chrono::milliseconds backoff_seconds(int attempt, const Timing& timing);

  // The definition itself when it is a valid "stdio" or "http" definition; else MCPServerError.
  static const Json& server_definition(const std::string& server_name,
                                       const std::optional<Json>& definition);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// What get_session hands out: the operations of one live session of one server. Each runs once;
// every failure becomes an MCPServerError, and a lost connection first makes the manager
// discard the session, so that the next get_session starts the server afresh. A page of the tool
// listing that takes longer than the manager's list_timeout fails like a lost connection (a server
// that never answers would otherwise hold up discovery and every later call); a whole listing is
// bounded by listing_limits() (the bridge counts its pages), and a kept tool listing also by
// what the kept listings of all the manager's sessions hold together (tool_listing_budget()).
class SafeSession {
 public:
  SafeSession(std::string server_name, std::shared_ptr<mcp::ClientSession> session,
              std::weak_ptr<MCPLinkManager::Impl> manager,
              std::chrono::milliseconds list_timeout = std::chrono::seconds(MCP_TIMEOUT_SECONDS),
              mcp::ListingLimits listing_limits = MCPLinkManager::Timing{}.listing,
              std::shared_ptr<mcp::ListingPool> listing_pool = nullptr);
  // Gives back what its kept listing held in the pool.
  ~SafeSession();
  SafeSession(const SafeSession&) = delete;
  SafeSession& operator=(const SafeSession&) = delete;

  aio::Awaitable<Json> list_tools(std::optional<std::string> cursor = std::nullopt);
  aio::Awaitable<Json> call_tool(std::string name, Json arguments);
  aio::Awaitable<Json> list_resources(std::optional<std::string> cursor = std::nullopt);
  aio::Awaitable<Json> read_resource(std::string uri);

  // The bounds of one whole listing read through this session (every page of it together).
  const mcp::ListingLimits& listing_limits() const { return listing_limits_; }
  // A budget for one whole tool listing of this session: listing_limits(), drawing on the pool
  // of the manager's sessions; keep() it with the listing that keep_tool_listing() keeps.
  std::shared_ptr<mcp::ListingBudget> tool_listing_budget() const;

  // The last whole tool listing read through this session (every page's entries, in order),
  // kept so that loading a tool and checking it before a call need not list the server again;
  // null until a listing has been kept. A new connection is a new session and starts empty.
  std::shared_ptr<const std::vector<Json>> kept_tool_listing() const { return tool_listing_; }
  void keep_tool_listing(std::shared_ptr<const std::vector<Json>> listing) {
    tool_listing_ = std::move(listing);
  }

 private:
  aio::Awaitable<Json> call(aio::Awaitable<Json> operation);

  std::string server_name_;
  std::shared_ptr<mcp::ClientSession> session_;
  std::weak_ptr<MCPLinkManager::Impl> manager_;
  std::chrono::milliseconds list_timeout_;
  mcp::ListingLimits listing_limits_;
  std::shared_ptr<mcp::ListingPool> listing_pool_;
  std::shared_ptr<const std::vector<Json>> tool_listing_;
};

}  // namespace vilmep
