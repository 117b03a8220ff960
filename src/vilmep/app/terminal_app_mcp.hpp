// The terminal application's MCP side: it loads the project's MCP configuration, discovers the
// configured servers' tools, keeps each server's status record, hands out sessions, asks the
// user to approve MCP tool calls and reloads the configuration on request. A project's
// configuration starts nothing until the user has accepted its content: the load and the reload
// show its servers and ask (never in an unattended run), and keep a yes in the user's settings.
//
//   AppMcp mcp(app, store, &screen);          // owned by the application
//   mcp.start_configuration_load();           // at start-up; returns at once
//   co_await mcp.ensure_mcp_bridge_ready();   // before anything reads the tool registry
//   auto session = co_await mcp.acquire_mcp_session("docs");
//   McpApprovalAnswer a = co_await mcp.request_mcp_tool_approval(details);
//   std::vector<std::string> report = co_await mcp.reload_mcp_configuration();
//   co_await mcp.aclose(time_left);           // at shutdown
//
// Status records live in the session record's `mcp_server_status`: per server
// {"connection", "discovery"[, "error"]}. Only the MCP client's safe error texts and this
// class's fixed texts ever reach a record. Loop thread only; only the configuration file is read
// on a worker thread. Cancellation always passes through.
//
// Servers are discovered independently, each by a background task of its own: a server's tools
// join the registry as soon as it answers, and a server that never answers its listing stays
// "pending" until its list limit fails it, holding up nothing else. The readiness wait waits for
// a running discovery at most discovery_wait from its start, whether its server is still
// starting, initializing or listing its tools; a session request waits for its own server's
// discovery alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/aio/future.hpp"
#include "base/aio/sync.hpp"
#include "base/aio/task.hpp"
#include "base/aio/task_set.hpp"
#include "base/json/json.hpp"

#include "vilmep/config/mcp_settings.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/seconds.hpp"
#include "vilmep/terminal/terminal_app_interface.hpp"
#include "vilmep/write_record/project_writes.hpp"

namespace vilmep {

struct SessionStore;
struct McpReview;

// What the approval prompt needs of the screen beyond TerminalAppInterface: the input box's
// look, the spinner, whether widgets may be touched, and the application's task set.
class AppMcpScreen {
 public:
  virtual ~AppMcpScreen() = default;
  // The application is mounted and its screen stack is not empty.
  virtual bool can_restore_widgets() const = 0;
  // The spinner task exists and has not finished.
  virtual bool spinner_active() const = 0;
  // Starts the spinner task unless one runs.
  virtual void start_spinner() = 0;
  virtual double input_opacity() const = 0;
  virtual std::string input_background() const = 0;
  // Sets the input box's disabled flag, opacity and background colour.
  virtual void set_input_look(bool disabled, double opacity, std::string background) = 0;
  // Starts `work` as one of the application's own background tasks.
  virtual aio::Task<> start_background_task(aio::Awaitable<void> work, std::string name) = 0;
};

// The input state the approval prompt borrows and puts back.
struct ApprovalSnapshot {
  InputMode mode = InputMode::COMMAND;
  std::optional<aio::Future<std::string>> future;
  bool disabled = true;
  std::string text;
  std::string placeholder;
  double opacity = 1.0;
  std::string background = "#2f2f2f";
  bool spinner_active = false;
  std::string spinner_message;
  std::optional<std::string> spinner_action;
  std::optional<std::string> tip;
};

class AppMcp {
 public:
  // `app` prints and owns the input box; `store` is the session record; `screen` may be null
  // (no screen: widgets are never touched and background tasks are kept here).
  AppMcp(TerminalAppInterface& app, SessionStore& store, AppMcpScreen* screen = nullptr);
  ~AppMcp();
  AppMcp(const AppMcp&) = delete;
  AppMcp& operator=(const AppMcp&) = delete;

  // Starts the configuration load as a background task and stores it in the session record's
  // `current_mcp_settings_task`.
  void start_configuration_load();

  // Waits (shielded) for the load, starting it when nothing is loaded, starts the discovery of
  // the servers a reload left pending (under the reload lock), then waits for each running
  // discovery until it has ended or has run for discovery_wait. Rethrows the load's own error.
  aio::Awaitable<void> ensure_mcp_bridge_ready();

  // How long the readiness wait waits for one server's discovery, counted from its start; tests
  // shorten or lengthen it.
  void set_discovery_wait(std::chrono::milliseconds wait) { discovery_wait_ = wait; }
  static constexpr std::chrono::seconds kDiscoveryWait{10};

  // The session of a configured server; lists its tools again whenever the handle is new.
  aio::Awaitable<std::shared_ptr<SafeSession>> acquire_mcp_session(std::string server_name);

  // Prints the invocation and the four answers, asks for the choice (and for "r" a reason),
  // and puts the input state back whatever happens.
  aio::Awaitable<McpApprovalAnswer> request_mcp_tool_approval(std::string invocation_details);

  // Re-reads the configuration and answers the report lines.
  aio::Awaitable<std::vector<std::string>> reload_mcp_configuration();

  // Forgets the cached sessions and shuts every MCP session down within `timeout` (none: the
  // client's own bound). Call it before the loop ends.
  aio::Awaitable<void> aclose(std::optional<Seconds> timeout);

  // Whether the server's discovery is running now.
  bool discovering(const std::string& server_name) const;

  // Cancels every running discovery (the reset action); answers whether one was running. Their
  // servers keep the status records they had reached.
  bool stop_discoveries();

  // The sessions whose tools have been listed, by server name.
  const std::map<std::string, std::shared_ptr<SafeSession>>& mcp_server_sessions() const {
    return mcp_server_sessions_;
  }

 private:
  struct RunningDiscovery {
    aio::Task<> task;
    std::chrono::steady_clock::time_point started;
  };

  // The configuration as the user accepted it: a file whose content the user has not accepted
  // for this project is shown and asked about (unattended runs cannot ask); without a yes its
  // servers are left out and a diagnostic says why. A yes is kept in the user's settings.
  aio::Awaitable<config::McpSettings> read_accepted_mcp_settings();
  // The user's answer to the consent question.
  enum class McpConsent { kNone, kConfined, kUnconfined };
  // Shows the servers and asks whether to start them, and how. Borrows the input box and puts
  // back what it found, as the approval prompt does.
  aio::Awaitable<McpConsent> ask_mcp_consent(McpReview review);
  // The session runs a goal given on the command line: nobody is there to ask.
  bool is_unattended() const;
  // Stops the servers `names` and those unconfined_now() names (with those whose stop was not
  // seen to end before), before a question about them waits for its answer or before a write of
  // a file they could load: those that run unconfined on the user's yes leave the configuration
  // until the answer is applied (their tools stay listed, so that a call asks). Answers how many
  // it stopped and whether every one was seen to end, its process group gone. One at a time.
  struct UnconfinedStop {
    std::size_t servers = 0;
    bool ended = true;
  };
  aio::Awaitable<UnconfinedStop> stop_unconfined_servers(std::set<std::string> names);
  // The servers that run, or are to start, unconfined: those of the configuration whose launch is
  // not confined, and the stdio servers the link manager runs unconfined now.
  std::set<std::string> unconfined_now() const;
  // Whether the server runs unconfined on the user's yes.
  bool runs_unconfined(const std::string& server_name) const;
  // Whether the model's tools or a command's applied report wrote a file the yes to running the
  // servers unconfined covers since that yes was last found to hold.
  bool covered_files_written() const;
  // Whether such a write was made, or the servers were stopped before one, since the yes was last
  // found to hold: a server that runs unconfined is asked about again before it starts.
  bool asks_before_start() const;
  // Before a call to a server that runs unconfined: after such a write, the servers are stopped
  // and the user is asked again (the reload's question names the changed files).
  aio::Awaitable<void> ask_again_if_covered_files_written(std::string server_name);

  // The hook the writers of the project's files call before they write
  // (write_record/project_writes.hpp), installed once a server may run unconfined, for the
  // component's life.
  struct WriteWatch;
  struct StopAnswer;
  void watch_project_writes();
  // Takes the hook out; a writer that asks it after this is let through (the servers end with
  // the component).
  void unwatch_project_writes();
  // On a writer's thread: stops the servers through the loop before a write of a covered file,
  // and answers "" or why the write must not happen.
  static std::string before_covered_write(const std::shared_ptr<WriteWatch>& watch,
                                          const std::vector<std::string>& paths);
  // On the loop: starts the stop whose end `answer` tells.
  void stop_before_write(std::shared_ptr<StopAnswer> answer);
  aio::Awaitable<void> stop_for_write(std::shared_ptr<StopAnswer> answer);
  // Its question, as a task of its own: a call cancelled while the question waits leaves it to be
  // answered, so that the servers it stopped start again or go.
  aio::Awaitable<void> ask_again_now(std::string server_name);
  // After an unconfined server has started: what changed meanwhile among the files the yes
  // covers, when none of it was written by the model's tools or a command's applied report (the
  // server's own start wrote it: Python's byte-code caches), is taken into the yes.
  aio::Awaitable<void> take_in_start_writes(std::string server_name);

  // The start-up load: reads the file on a worker thread, stores servers, diagnostics and
  // pending status records, starts one discovery per server and logs the diagnostics.
  aio::Awaitable<void> _load_mcp_configuration();

  // Status record writers; the record must exist.
  // `why`: the listing bound a failed discovery went past, for the record's text.
  void _record_mcp_discovery_result(const std::string& server_name, bool discovered,
                                    const std::string& why = "");
  void _record_mcp_connection_failure(const std::string& server_name,
                                      std::exception_ptr error = nullptr);
  void _record_initial_discovery_results(const json::Json& servers,
                                         const std::vector<std::string>& failures);

  // Starts `work` as one of the application's background tasks (kept here without a screen).
  aio::Task<> start_own_task(aio::Awaitable<void> work, std::string name);
  // The load's wait and the start of pending discoveries: what a readiness wait does before it
  // waits for discoveries.
  aio::Awaitable<void> settle_mcp_configuration();
  // Starts `work` as the discovery of `server_name`, cancelling one still running.
  void start_discovery(const std::string& server_name, aio::Awaitable<void> work);
  // Cancels the server's running discovery and waits until it has ended.
  aio::Awaitable<void> stop_discovery(std::string server_name);
  // Waits for the server's running discovery to end, however long it takes.
  aio::Awaitable<void> wait_for_discovery(std::string server_name);
  // The start-up discovery of one server: its session through the start-up loader, its tools
  // into the registry in configuration order, and its record.
  aio::Awaitable<void> _discover_configured_server(std::string server_name);
  void record_initial_discovery_result(const std::string& server_name, bool discovered,
                                       const std::string& why = "");
  // Reorders the registry so that the configured servers' entries follow the configuration.
  void order_registry_by_configuration();
  void _discover_pending_mcp_servers();
  aio::Awaitable<void> _discover_pending_server(std::string server_name);
  aio::Awaitable<std::shared_ptr<SafeSession>> _get_configured_mcp_session(std::string server_name);
  // The configured session of `server_name`, or the error that opening it failed with (a
  // cancellation passes on).
  struct SessionAttempt {
    std::shared_ptr<SafeSession> session;
    std::exception_ptr failure;
  };
  aio::Awaitable<SessionAttempt> _try_configured_mcp_session(std::string server_name);
  aio::Awaitable<std::shared_ptr<SafeSession>> _load_configured_mcp_session(
      std::string server_name);
  aio::Awaitable<std::string> _get_mcp_denial_reason();
  ApprovalSnapshot _snapshot_approval_input_state() const;
  // Expects `input_future` to hold none or one of the prompt's own futures, never the parked one.
  void _restore_approval_input_state(const ApprovalSnapshot& snapshot);
  void _restore_approval_widget(const ApprovalSnapshot& snapshot);
  // `previous_launches`: how the servers started before the reload read the file.
  aio::Awaitable<std::vector<std::string>> _apply_mcp_reload(
      json::Json servers, std::vector<std::string> diagnostics,
      std::map<std::string, StdioLaunch> previous_launches);
  // Stops the server's discovery and the server, and forgets its session; answers whether it was
  // seen to end (MCPLinkManager::close_server).
  aio::Awaitable<bool> stop_server(std::string server_name);
  // Stops each server and forgets its tools and resources; answers those not seen to end.
  aio::Awaitable<std::vector<std::string>> _invalidate_mcp_servers(
      std::set<std::string> server_names);
  void _reset_reloaded_server_status(const std::set<std::string>& added,
                                     const std::set<std::string>& changed,
                                     const std::set<std::string>& removed);
  json::Json& status_record(const std::string& server_name);
  // A new record of a server waiting for its connection and discovery.
  static json::Json pending_status_record();

  TerminalAppInterface& app_;
  SessionStore& store_;
  AppMcpScreen* screen_;
  std::map<std::string, std::shared_ptr<SafeSession>> mcp_server_sessions_;
  std::map<std::string, RunningDiscovery> discoveries_;
  // How each stdio server of the configuration last read starts (confined or not, its program).
  std::map<std::string, StdioLaunch> launches_;
  // Where the record of the project's writes stood when the files a yes to running unconfined
  // covers were last found as accepted (write_record/project_writes.hpp).
  std::uint64_t writes_mark_ = 0;
  // Servers stopped while a question about them waits: they start again only on its answer.
  std::set<std::string> stopped_for_question_;
  // How many times servers were stopped before a write, and how many of those the last yes that
  // held had seen.
  std::uint64_t write_stops_ = 0;
  std::uint64_t write_stops_seen_ = 0;
  // Servers whose last stop was not seen to end: the next stop tries them again.
  std::set<std::string> unconfirmed_stops_;
  aio::Lock unconfined_stop_lock_;
  std::shared_ptr<WriteWatch> write_watch_;
  std::optional<BeforeProjectWritesHook> write_hook_;
  aio::Lock ask_again_lock_;
  aio::Lock take_in_lock_;
  std::chrono::milliseconds discovery_wait_ = kDiscoveryWait;
  aio::Lock mcp_reload_lock_;
  aio::TaskSet own_tasks_;
};

}  // namespace vilmep
