// The system's table of constants: file and directory names, the backend protocol's version and
// header names, billing amounts, limits, time-outs, thresholds, the clarification texts, and the
// two directive tables (goal directives in goal text, directive options of the command line).
//
// Every value is fixed; nothing changes them at run time. The built-in keys of the service (auth
// key, sealed-box public key, token-encryption key, analytics id) are settings with overrides and
// live in firebase_settings.hpp.
//
// Paths are relative: project-relative ones are joined to the project root by their users, and
// USER_SETTINGS_FILE to the user's home directory.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vilmep {

// Files and directories.
inline constexpr std::string_view VILMEP_DIR = ".vilmep";
inline constexpr std::string_view PROJECT_RC_FILE = ".vilmeprc";
inline constexpr std::string_view PROJECT_IGNORE_FILE = ".vilmepignore";
inline constexpr std::string_view USER_SETTINGS_FILE = ".vilmep.json";
inline constexpr std::string_view LOG_FILE = "vilmep.log";
inline constexpr std::string_view TOOL_CALL_LOG_FILE = "tool_call.log";
inline constexpr int LOGGING_LEVEL = 20;  // INFO
inline constexpr std::string_view SUMMARIES_DB = ".vilmep/codebase_index.sqlite";
inline constexpr std::string_view LAST_GOAL_FILE = ".vilmep/last_goal.md";
inline constexpr std::string_view LAST_PROPOSAL_FILE = ".vilmep/last_proposal.md";
inline constexpr std::string_view PREV_GOAL_CONTEXT_FILE = ".vilmep/prev_goal_context.md";
// Present while a first-time set-up has begun and not completed.
inline constexpr std::string_view kSetupPendingFile = ".vilmep/setup_pending";

// Backend protocol.
inline constexpr std::string_view API_VERSION = "v1_19";
inline constexpr std::string_view AUTH_HEADER_NAME = "X-Vilmep-Auth-Key";
inline constexpr std::string_view ENCRYPTION_HEADER_NAME = "X-Vilmep-Encrypted";
inline constexpr int LOGIN_TIMEOUT_SECONDS = 300;

// Billing.
inline constexpr double MIN_BALANCE = 0.2;
inline constexpr int MIN_CHARGE = 5;
inline constexpr int DEFAULT_CHARGE_AMOUNT = 10;
inline constexpr int DEFAULT_TRIGGER_BALANCE = 2;
inline constexpr int AUTO_CHARGE_COOLDOWN_SECONDS = 3600;
inline constexpr int DEV_RATE = 50;

// Limits, time-outs and thresholds.
inline constexpr int FILE_CHUNK_TOKEN_LIMIT = 80000;
inline constexpr int FILE_BATCH_TOKEN_LIMIT = 10000;
inline constexpr double HEADROOM_PERCENT = 0.3;
inline constexpr int TOOL_OUTPUT_CHAR_LIMIT = 50000;
inline constexpr int MAX_CLARIFICATION_ROUNDS = 5;
inline constexpr int MAX_TOOL_CALLS = 1000;
inline constexpr int AUTO_CHECKPOINT_THRESHOLD = 100;
inline constexpr int MCP_TIMEOUT_SECONDS = 300;
inline constexpr int DEV_TIME_THINKING_TRANSITION = 16;
inline constexpr int SUBTASKS_TRANSITION_TIME = 16;
inline constexpr int MAX_EPIC_LENGTH = 2000;
inline constexpr int CHAT_TOKEN_THRESHOLD = 100000;
inline constexpr double CHAT_COMPACTION_PERCENT = 0.2;
inline constexpr int CHAT_MIN_MESSAGES = 10;

// MAX_AI_WORKERS: the number of model calls summary generation runs in parallel, the machine's
// processor count but at least 10 (10 when the count is unknown).
std::size_t max_ai_workers();
// The same rule for a given processor count (0 meaning unknown).
constexpr std::size_t max_ai_workers_for(unsigned processors) {
  return processors > 10 ? processors : 10;
}

// Clarification texts.
inline constexpr std::string_view CATCH_ALL_QUESTION = "Is there anything else you'd like to add?";
inline constexpr std::string_view DEFAULT_CATCH_ALL_ANSWER = "No";
inline constexpr std::string_view DEFAULT_CLARIFICATION_ANSWER = "Implementer to decide";

// GOAL_DIRECTIVE_REGEX: directive name -> the regular expression that finds it in goal text, in
// the table's order. The four directives with an argument match the shortest parenthesised run
// without ")"; no expression carries a word boundary.
struct GoalDirectivePattern {
  std::string_view directive;
  std::string_view regex;
};
inline constexpr std::array<GoalDirectivePattern, 14> GOAL_DIRECTIVE_REGEX{{
    {"full-auto", "#full-auto"},
    {"clarify", "#clarify"},
    {"no-clarify", "#no-clarify"},
    {"commit", "#commit"},
    {"no-commit", "#no-commit"},
    {"focus", R"(#focus\([^)]*?\))"},
    {"ignore", R"(#ignore\([^)]*?\))"},
    {"thinking", R"(#thinking\([^)]*?\))"},
    {"llm-family", R"(#llm-family\([^)]*?\))"},
    {"yolo", "#yolo"},
    {"build", "#build"},
    {"no-build", "#no-build"},
    {"test", "#test"},
    {"no-test", "#no-test"},
}};

// CLI_DIRECTIVES: directive name -> its command-line option (two dashes and the name), in the
// table's order. `issue_key` is the goal-record key the directive is stored under.
struct CliDirective {
  std::string_view name;
  std::string_view desc;
  bool accept_value;
  std::string_view value_desc;
  bool repeatable;
  std::string_view issue_key;
};
inline constexpr std::array<CliDirective, 14> CLI_DIRECTIVES{{
    {"full-auto", "Fully automatic execution; no user input required", false, "", false,
     "full_auto"},
    {"yolo", "Execute any shell command without requesting user permission", false, "", false,
     "yolo"},
    {"thinking", "Set thinking level: more|fast", true, "level", false, "thinking"},
    {"llm-family", "Set LLM family: openai|gemini|anthropic|xai", true, "family", false,
     "llm_family"},
    {"commit", "Commit changes to the local repo", false, "", false, "commit"},
    {"no-commit", "Don't commit changes to the local repo", false, "", false, "no_commit"},
    {"clarify", "Force goal clarification even in full-auto mode", false, "", false, "clarify"},
    {"no-clarify", "The goal will not be clarified", false, "", false, "no_clarify"},
    {"test", "Force tests to be run even if testing is not enabled", false, "", false, "test"},
    {"no-test", "Tests will not be run", false, "", false, "no_test"},
    {"build", "Build the project after goal completion", false, "", false, "build"},
    {"no-build", "The project will not be built", false, "", false, "no_build"},
    {"focus", "File(s) to focus on (reverse of ignore)", true, "glob_pattern", true, "focus"},
    {"ignore", "File(s) to ignore", true, "glob_pattern", true, "ignore"},
}};

// The entry of CLI_DIRECTIVES named `name`, if any.
constexpr const CliDirective* find_cli_directive(std::string_view name) {
  for (const auto& d : CLI_DIRECTIVES) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// The expression of GOAL_DIRECTIVE_REGEX for `directive`, if any.
constexpr std::optional<std::string_view> find_goal_directive_regex(std::string_view directive) {
  for (const auto& d : GOAL_DIRECTIVE_REGEX) {
    if (d.directive == directive) return d.regex;
  }
  return std::nullopt;
}

}  // namespace vilmep
