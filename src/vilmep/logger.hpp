// The one place that configures the process-wide logging facility (base/log): the application
// log `.vilmep/vilmep.log`, written only when VILMEP_DEV_ENV says "true" (any letter case), and
// the switchable tool-call log `.vilmep/tool_call.log`, which keeps only tool-call records
// (messages holding "[TOOL]") with the marker removed.
//
//   setup_logging({.level = LOGGING_LEVEL});  // once, at start-up
//   setup_tool_call_logging();                // "/logging on"
//   stop_tool_call_logging();                 // "/logging off"
//
// Both files are written cleaned: escape sequences and control characters (but line breaks and
// tabs) removed from every line and the code points that reorder or hide text escaped
// (LogFileFormatter), so that showing a log on a terminal replays nothing a model, tool or server
// sent, and shows what the screen showed.
//
// Paths are relative to the current directory, which is the project root. Failures print one
// line on standard error and are never raised. Other modules only emit records.
#pragma once

#include <memory>
#include <string>

#include "base/log/logging.hpp"

#include "vilmep/env.hpp"

namespace vilmep {

inline constexpr const char* kDefaultLogFormat = "%(asctime)s [%(levelname)s] %(message)s";
inline constexpr const char* kDefaultLogDateFormat = "%H:%M:%S";

struct LoggingOptions {
  int level = logging::kDebug;
  std::string fmt = kDefaultLogFormat;
  std::string datefmt = kDefaultLogDateFormat;
};

struct ToolCallLoggingOptions {
  int level = LOGGING_LEVEL;
  std::string fmt = kDefaultLogFormat;
  std::string datefmt = kDefaultLogDateFormat;
};

// Drops every root handler, then either adds a file handler for .vilmep/vilmep.log at
// `level` (dev mode) or one null handler with the root at CRITICAL + 1 (silent mode).
void setup_logging(const LoggingOptions& options = {});

// Lowers the root's level to `level` when it is higher, then adds the tool-call handler once.
void setup_tool_call_logging(const ToolCallLoggingOptions& options = {});

// Removes and closes every tool-call handler; the root's level stays.
void stop_tool_call_logging();

// Keeps records whose message holds "[TOOL]" and not "[TOOL] set_effort_estimate(".
class ToolCallFilter : public logging::Filter {
 public:
  bool filter(const logging::Record& record) const override;
};

// The standard line cleaned as input (text::clean_input): no escape sequence, no control
// character but line breaks and tabs; the code points that reorder or hide text (U+202E) escaped
// as the screen shows them.
class LogFileFormatter : public logging::Formatter {
 public:
  using logging::Formatter::Formatter;
  std::string format(const logging::Record& record) const override;
};

// The log file's line with every "[TOOL] ", then every "[TOOL]", removed.
class ToolCallFormatter : public LogFileFormatter {
 public:
  using LogFileFormatter::LogFileFormatter;
  std::string format(const logging::Record& record) const override;
};

// The file handler of the tool-call log (created with mode 0600: it holds tool arguments).
class ToolCallHandler : public logging::FileHandler {
 public:
  explicit ToolCallHandler(const std::string& path) : logging::FileHandler(path, 0600) {}
  // The file `name` of the open folder `dir_fd`, as FileHandler takes it.
  ToolCallHandler(int dir_fd, const std::string& name, const std::string& path)
      : logging::FileHandler(dir_fd, name, path, 0600) {}
};

// Whether `handler` is a tool-call handler.
bool is_tool_call_handler(const std::shared_ptr<logging::Handler>& handler);

}  // namespace vilmep
