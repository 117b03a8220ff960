// The session record: everything about one run of the program that does not belong to the
// terminal user interface. The entry point builds one SessionStore and registers it with
// init_state (state.hpp); every subsystem then reaches it through the accessors.
//
//   SessionStore store{.project = {.project_root = root}, .cli_options = options};
//   init_state(store);
//
// Plain records: fields are read and assigned directly by the code that holds them, and each
// record built gets its own new containers and sub-records. Task fields hold a
// handle of a task owned by the event loop, or an empty handle for none.
//
// Threads: the event-loop thread reads and changes the records; worker threads get what they
// need from the code that starts them (see goal_record.hpp for the guarded goal-record fields).
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/aio/sync.hpp"
#include "base/aio/task.hpp"
#include "base/aio/task_set.hpp"
#include "base/json/json.hpp"

#include "vilmep/enums.hpp"
#include "vilmep/session/goal_record.hpp"

namespace vilmep {

namespace ai {
struct Providers;
}  // namespace ai

class MCPLinkManager;
class TerminalAppInterface;
struct Services;

// An index database file as it stands: its identity, size and modification time, and those of
// its write-ahead log (zeros when it has none).
struct IndexFileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t wal_size = 0;
  std::int64_t wal_mtime_ns = 0;
  auto operator<=>(const IndexFileStamp&) const = default;
};

// The current project.
struct ProjectState {
  // The working directory at the moment the record is constructed.
  std::filesystem::path project_root = std::filesystem::current_path();
  // The configuration merged with its defaults; none until first loaded.
  std::optional<json::Json> project_config;
  // Project-relative paths that survive the ignore rules.
  std::vector<std::string> project_files;
  // Patterns of the configured ignore files, replaced by every configuration load.
  std::vector<std::string> ignore;
  // The index database files, as they stood, whose integrity check passed in this session.
  std::set<IndexFileStamp> sound_index_files;
  // The notes of the project file walk already shown in this session.
  std::set<std::string> ignore_notes_shown;
};

// Account values of the signed-in user; signed in when firebase_id_token and user_id are set.
struct AuthState {
  std::optional<std::string> firebase_id_token;
  std::optional<std::string> firebase_refresh_token;
  std::optional<std::string> user_id;
  std::optional<std::string> user_email;
};

// Running usage totals of the session.
struct UsageState {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  double session_cost = 0.0;
  double total_dev_time = 0.0;  // hours
};

// The chat conversation.
struct ChatState {
  std::vector<json::Json> chat_log;          // messages sent to the model ("role", "content")
  std::vector<json::Json> visible_chat_log;  // the messages as the user saw them
  ThinkingLevel thinking_level = ThinkingLevel::DEFAULT;
  aio::Task<> current_chat_task;
};

// An approved MCP call: server name, tool name, the JSON text of the arguments and that of the
// tool's revision as its server listed it when the user approved (description, input schema,
// annotations), so that a grant never covers a tool the server has changed since.
using McpInvocation = std::tuple<std::string, std::string, std::string, std::string>;

// The current goal or epic workflow.
struct WorkflowState {
  InputMode input_mode = InputMode::COMMAND;
  WorkflowMode workflow_mode = WorkflowMode::GOAL;
  // The goal record; replaced by a new record for each goal. Shared so that a goal's own steps
  // keep the record they started with.
  std::shared_ptr<Issue> issue = std::make_shared<Issue>();
  std::optional<json::Json> epic;
  std::optional<std::string> last_goal;
  std::optional<GoalStatus> goal_status;  // none until a run ends
  // Why the last run failed, as its red line gave it; "" when it did not fail or gave no cause.
  std::string goal_failure_cause;
  // The files the last run left changed and how to restore them, as its screen lines gave them
  // (heading first); "" when it left none or completed.
  std::string goal_left_changed;
  // Why the last run's due commit was not made, as one line; "" when it was made or none was due.
  std::string goal_not_committed;
  // What the last run's commit left undone, as one line that says what it committed ("committed
  // a.py; left out api.py: <why>"); "" when it committed every file of the goal's and brought
  // the staging area in line, or made no commit.
  std::string goal_commit_caveat;
  // The last run's commit was made but git's staging area still shows what the committed files
  // held before it (goal_commit_caveat says why).
  bool goal_staging_behind = false;
  std::set<McpInvocation> approved_mcp_invocations;
  std::set<std::string> approved_shell_commands;  // canonical command texts
  aio::Task<> current_goal_task;
  aio::Task<> current_goals_file_reader_task;
  aio::Task<> current_goals_iteration_task;
  bool epic_input_restoration_owned = false;
};

// References to application-level background tasks.
struct TaskState {
  aio::Task<> current_init_task;
  aio::Task<> current_reindex_task;
  aio::Task<> auto_login_task;
  aio::Task<> current_mcp_settings_task;
  // The sign-in a /login started while it waits for the browser.
  aio::Task<> pending_login_task;
  // How many resets have begun. A command whose run saw a reset leaves the input box to it: the
  // reset hands the box back, and the user may have typed a new command by the time the run ends.
  std::uint64_t resets = 0;
};

struct SessionStore {
  ProjectState project;
  AuthState auth;
  UsageState usage;
  ChatState chat;
  WorkflowState workflow;
  TaskState tasks;
  json::Json cli_options = json::Json::object();
  json::Json user_settings = json::Json::object();
  // Slash-command reference from the README: command name ("/goal") -> its section's text.
  nlohmann::ordered_map<std::string, std::string> command_ref;
  // MCP state: normalised server definitions by name, the tool registry by alias, resource
  // records by server, configuration diagnostics, per-server status records, servers awaiting
  // discovery.
  json::Json mcp_servers = json::Json::object();
  json::Json mcp_tool_registry = json::Json::object();
  json::Json mcp_resource_cache = json::Json::object();
  std::vector<std::string> mcp_diagnostics;
  json::Json mcp_server_status = json::Json::object();
  std::set<std::string> mcp_pending_servers;
  bool mcp_settings_loaded = false;
  // The MCP sessions of the configured servers; created by the entry point (tests set their own).
  std::shared_ptr<MCPLinkManager> mcp_link_manager;
  // The terminal application, set by the entry point once it exists; not owned.
  TerminalAppInterface* tui = nullptr;
  // The replaceable operations of the commands and the goal workflow (services.hpp), set by the
  // entry point; not owned.
  Services* services = nullptr;
  // The model providers the model attempts dispatch to; none: the real ones (ai/providers.hpp).
  // Tests put scripted ones here.
  std::shared_ptr<const ai::Providers> providers;
  // Starts the user's browser on an address that passed the web browser module's checks; empty:
  // the real browser. Tests put a recording opener here.
  std::function<bool(const std::string& url)> url_opener;
  bool is_eol = false;
  // Tasks started through background_task (background_tasks.hpp) while they run; the
  // application cancels what is left at shutdown.
  aio::TaskSet background_tasks;
  // Held while the ID token is refreshed, so that one refresh runs at a time.
  std::shared_ptr<aio::Lock> token_refresh_lock = std::make_shared<aio::Lock>();
  // Held while an automatic top-up is taken, so that one runs at a time.
  std::shared_ptr<aio::Lock> auto_top_up_lock = std::make_shared<aio::Lock>();
};

}  // namespace vilmep
