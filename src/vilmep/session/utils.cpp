#include "vilmep/session/utils.hpp"

#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <sys/utsname.h>

#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/shellwords/shellwords.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/terminal/terminal_app_interface.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

namespace fs = std::filesystem;

logging::Logger& utils_log() {
  return logging::get_logger("vilmep.utils");
}

void save_project_text(std::string_view relative, std::string_view text) {
  const fs::path path = get_project_state().project_root / relative;
  try {
    fs::create_directories(path.parent_path());
    files::write_atomic(path, text);
  } catch (const std::exception& e) {
    logging::get_logger().error("Could not save {}: {}", path.string(), e.what());
  }
}

// The text of a regular file (invalid UTF-8 replaced); empty when there is none or it cannot be
// read (logged).
std::string read_text_if_present(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return {};
  try {
    return text::to_valid_utf8(files::read_file(path));
  } catch (const std::exception& e) {
    logging::get_logger().warning("Could not read {}: {}", path.string(), e.what());
    return {};
  }
}

}  // namespace

void cout(std::string_view text, std::string_view style) {
  TerminalAppInterface* app = has_state() ? get_state().tui : nullptr;
  if (app != nullptr) {
    app->print(text, style);
    return;
  }
  std::string line = text::strip_control_sequences(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void cout(const StyledText& text) {
  TerminalAppInterface* app = has_state() ? get_state().tui : nullptr;
  if (app != nullptr) {
    app->print_styled(text);
    return;
  }
  cout(plain_text(text));
}

void receive_command() {
  get_workflow_state().input_mode = InputMode::COMMAND;
  if (TerminalAppInterface* app = get_state().tui) app->enable_input();
}

void internal::log_background_failure(const aio::AnyTask& task) {
  const std::exception_ptr error = task.error();
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    utils_log().error("Background task {} failed: {}", task.name(), e.what());
  } catch (...) {
    aio::rethrow_if_cancelled();
    utils_log().error("Background task {} failed", task.name());
  }
}

void internal::keep_background_task(const aio::AnyTask& task) {
  if (has_state()) get_state().background_tasks.add(task);
}

json::Json ShellResult::to_json() const {
  json::Json j = json::Json::object();
  j["command"] = command;
  j["stdout"] = stdout_text;
  j["stderr"] = stderr_text;
  j["returncode"] = returncode ? json::Json(*returncode) : json::Json(nullptr);
  j["error"] = error ? json::Json(*error) : json::Json(nullptr);
  j["timed_out"] = timed_out;
  return j;
}

std::string canonicalize_command(std::string_view command) {
  const std::string trimmed = text::strip(command);
  std::string out;
  char quote = 0;
  bool pending_blank = false;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    const char c = trimmed[i];
    if (quote == 0 && (c == ' ' || c == '\t')) {
      pending_blank = true;
      continue;
    }
    if (pending_blank) {
      out += ' ';
      pending_blank = false;
    }
    out += c;
    if (c == '\\' && quote != '\'' && i + 1 < trimmed.size()) {
      out += trimmed[++i];
      continue;
    }
    if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  return quote == 0 ? out : trimmed;
}

json::Json apply_defaults(const json::Json& values, const json::Json& defaults) {
  if (!values.is_object() || !defaults.is_object()) return values;
  json::Json result = values;
  for (const auto& [key, fallback] : defaults.items()) {
    auto it = result.find(key);
    if (it == result.end()) {
      result[key] = fallback;
    } else if (it->is_object() && fallback.is_object()) {
      *it = apply_defaults(*it, fallback);
    }
  }
  return result;
}

bool is_initialised() {
  // The settings commands write .vilmeprc as well; only the set-up writes the ignore file, and
  // every project it prepared, in any version, holds one. A set-up that wrote it and then stopped
  // (cancelled, failed, abandoned at its review) left its pending mark.
  const fs::path& root = get_project_state().project_root;
  std::error_code ec;
  return fs::is_regular_file(root / PROJECT_IGNORE_FILE, ec) &&
         !fs::exists(fs::symlink_status(root / SETUP_PENDING_FILE, ec));
}

void mark_setup_started() {
  const fs::path path = get_project_state().project_root / SETUP_PENDING_FILE;
  fs::create_directories(path.parent_path());
  files::write_atomic(path, "");
}

void mark_setup_completed() {
  fs::remove(get_project_state().project_root / SETUP_PENDING_FILE);
}

void save_last_goal(std::string_view text) {
  save_project_text(LAST_GOAL_FILE, text);
}

void save_last_proposal(std::string_view text) {
  save_project_text(LAST_PROPOSAL_FILE, text);
}

std::string load_last_goal() {
  return read_text_if_present(get_project_state().project_root / LAST_GOAL_FILE);
}

double get_dev_rate() {
  if (!has_state()) return DEV_RATE;
  const auto& config = get_project_state().project_config;
  if (!config || !config->is_object()) return DEV_RATE;
  auto it = config->find("dev_rate");
  if (it == config->end() || !it->is_number()) return DEV_RATE;
  const double rate = it->get<double>();
  return std::isfinite(rate) && rate > 0 ? rate : DEV_RATE;
}

std::string format_hours_to_h_m(double hours) {
  const double minutes = std::isfinite(hours) && hours > 0 ? std::round(hours * 60.0) : 0.0;
  const auto total = static_cast<long long>(minutes);
  return fmt::format("{}h {}m", total / 60, total % 60);
}

std::string get_agents_file_contents(const fs::path& project_root) {
  return read_text_if_present(project_root / "AGENTS.md");
}

std::string print_clarification(const std::vector<Clarification>& clarification) {
  std::string out;
  for (const auto& entry : clarification) {
    if (!out.empty()) out += '\n';
    out += fmt::format("**Question:** {}\n**Answer:** {}\n", entry.question, entry.answer);
  }
  return out;
}

std::string collate_deltas(const std::vector<FileDelta>& deltas) {
  std::string out;
  for (const auto& delta : deltas) {
    out += fmt::format("- {}{}: {}\n", delta.filepath, delta.deleted ? " (deleted)" : "",
                       delta.explanation);
  }
  return out;
}

bool is_text_mime(std::string_view mime_type) {
  static constexpr std::string_view kTextApplications[] = {
      "application/json",         "application/javascript",    "application/ecmascript",
      "application/x-javascript", "application/typescript",    "application/xml",
      "application/x-sh",         "application/x-shellscript", "application/x-python",
      "application/x-ruby",       "application/x-perl",        "application/x-php",
      "application/sql",          "application/x-sql",         "application/toml",
      "application/x-toml",       "application/yaml",          "application/x-yaml",
      "application/graphql",      "application/x-tex",         "application/x-latex",
      "application/x-ndjson",     "application/x-httpd-php",   "application/csv",
  };
  if (mime_type.starts_with("text/")) return true;
  if (mime_type.ends_with("+json") || mime_type.ends_with("+xml") || mime_type.ends_with("+yaml")) {
    return true;
  }
  for (std::string_view t : kTextApplications) {
    if (mime_type == t) return true;
  }
  return false;
}

Environment detect_environment() {
  utsname info{};
  std::string os = ::uname(&info) == 0 ? info.sysname : "Unknown";
  return {std::move(os), "/bin/sh"};
}

std::optional<ParsedCommand> parse_command(std::string_view line) {
  if (!line.starts_with('/')) return std::nullopt;
  std::vector<std::string> words;
  if (auto split = shellwords::split(line)) {
    words = std::move(*split);
  } else {
    words = text::split(line);
  }
  if (words.empty()) return std::nullopt;
  ParsedCommand parsed{std::move(words.front()), {}};
  parsed.params.assign(std::make_move_iterator(words.begin() + 1),
                       std::make_move_iterator(words.end()));
  return parsed;
}

}  // namespace vilmep
