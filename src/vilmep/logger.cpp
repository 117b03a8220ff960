#include "vilmep/logger.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/files/private_entry.hpp"
#include "base/files/unique_fd.hpp"
#include "base/text/terminal.hpp"

namespace vilmep {

namespace {

namespace fs = std::filesystem;

constexpr int kSilentLevel = logging::kCritical + 1;

bool dev_env_enabled() {
  const char* raw = std::getenv("VILMEP_DEV_ENV");
  std::string value = raw ? raw : "";
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "true";
}

void print_error(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

std::string error_text(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return se->code().message();
  return e.what();
}

// Creates the hidden directory when nothing is at its path; false (after printing the
// directory line) when that fails, or when a link stands there: logs are written only into a
// real folder of the project, never through a link that may lead out. A plain file of that name
// counts as existing (opening the log file then fails).
bool ensure_log_dir() {
  const fs::path dir(VILMEP_DIR);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (fs::is_symlink(status)) {
    print_error(fmt::format("Error creating log directory {}: it is a link, not a real folder",
                            dir.string()));
    return false;
  }
  if (fs::exists(status)) return true;
  fs::create_directories(dir, ec);
  if (ec) {
    print_error(fmt::format("Error creating log directory {}: {}", dir.string(), ec.message()));
    return false;
  }
  return true;
}

// The hidden directory opened for the log files, following no link, and used only when it is the
// user's alone: the files are opened from it, so that a folder swapped for a link after the
// check above never leads the logs out.
files::UniqueFd open_log_dir() {
  files::UniqueFd fd(
      ::open(std::string(VILMEP_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), std::string(VILMEP_DIR));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), std::string(VILMEP_DIR));
  if (const std::optional<std::string> why = files::shared_write(st))
    throw std::runtime_error(std::string(VILMEP_DIR) + " " + *why);
  return fd;
}

void ensure_logger_level(logging::Logger& logger, int level) {
  if (logger.level() > level) logger.set_level(level);
}

bool has_tool_call_handler(const logging::Logger& logger) {
  auto handlers = logger.handlers();
  return std::any_of(handlers.begin(), handlers.end(), is_tool_call_handler);
}

// The tool-call log's path, or "" when the hidden directory cannot be made.
std::string prepare_log_file() {
  if (!ensure_log_dir()) return {};
  return (fs::path(VILMEP_DIR) / TOOL_CALL_LOG_FILE).string();
}

void configure_handler(logging::Handler& handler, const ToolCallLoggingOptions& options) {
  handler.set_level(options.level);
  handler.add_filter(std::make_shared<ToolCallFilter>());
  handler.set_formatter(std::make_shared<ToolCallFormatter>(options.fmt, options.datefmt));
}

void add_tool_call_handler(logging::Logger& logger, const ToolCallLoggingOptions& options) {
  std::string path = prepare_log_file();
  if (path.empty()) return;
  try {
    auto handler = std::make_shared<ToolCallHandler>(open_log_dir().get(),
                                                     std::string(TOOL_CALL_LOG_FILE), path);
    configure_handler(*handler, options);
    logger.add_handler(handler);
  } catch (const std::exception& e) {
    print_error(fmt::format("Error setting up tool call logging to {}: {}", path, error_text(e)));
  }
}

void remove_all(std::string& text, std::string_view what) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos)) {
    text.erase(pos, what.size());
  }
}

}  // namespace

bool is_tool_call_handler(const std::shared_ptr<logging::Handler>& handler) {
  return dynamic_cast<const ToolCallHandler*>(handler.get()) != nullptr;
}

void setup_logging(const LoggingOptions& options) {
  auto& root = logging::get_logger();
  root.clear_handlers();
  if (!dev_env_enabled()) {
    root.add_handler(std::make_shared<logging::NullHandler>());
    root.set_level(kSilentLevel);
    return;
  }
  root.set_level(options.level);
  if (!ensure_log_dir()) return;
  const std::string path = (fs::path(VILMEP_DIR) / LOG_FILE).string();
  try {
    auto handler = std::make_shared<logging::FileHandler>(open_log_dir().get(),
                                                          std::string(LOG_FILE), path, 0644);
    handler->set_level(options.level);
    handler->set_formatter(std::make_shared<LogFileFormatter>(options.fmt, options.datefmt));
    root.add_handler(handler);
  } catch (const std::exception& e) {
    print_error(fmt::format("Error setting up file logging to {}: {}", path, error_text(e)));
  }
}

void setup_tool_call_logging(const ToolCallLoggingOptions& options) {
  auto& root = logging::get_logger();
  ensure_logger_level(root, options.level);
  if (has_tool_call_handler(root)) return;
  add_tool_call_handler(root, options);
}

void stop_tool_call_logging() {
  auto& root = logging::get_logger();
  for (const auto& handler : root.handlers()) {
    if (!is_tool_call_handler(handler)) continue;
    root.remove_handler(handler);
    handler->close();
  }
}

bool ToolCallFilter::filter(const logging::Record& record) const {
  const std::string& m = record.message;
  return m.find("[TOOL]") != std::string::npos &&
         m.find("[TOOL] set_effort_estimate(") == std::string::npos;
}

std::string LogFileFormatter::format(const logging::Record& record) const {
  return text::strip_control_sequences(text::clean_input(logging::Formatter::format(record)));
}

std::string ToolCallFormatter::format(const logging::Record& record) const {
  std::string line = LogFileFormatter::format(record);
  remove_all(line, "[TOOL] ");
  remove_all(line, "[TOOL]");
  return line;
}

}  // namespace vilmep
