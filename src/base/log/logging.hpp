// A process-wide logging facility: named loggers in a dotted hierarchy under one root, numeric
// levels, handlers with their own level, filters and formatter.
//
//   auto& log = logging::get_logger("vilmep.db");
//   log.warning("Permanent write failure: sql={} params={}", sql, params);
//
// A record is created only when its level reaches the logger's effective level (its own, else the
// nearest ancestor's); it then goes to the handlers of the logger and of every ancestor, the root
// last. Each handler drops records below its own level or refused by a filter, formats the rest
// and writes them. Nothing is configured by default: a record that reaches no handler is dropped.
//
// Threads: records may be emitted from any thread. Handler lists are guarded, so handlers can be
// added and removed while other threads log; each handler formats and writes one record at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace logging {

inline constexpr int kNotSet = 0;
inline constexpr int kDebug = 10;
inline constexpr int kInfo = 20;
inline constexpr int kWarning = 30;
inline constexpr int kError = 40;
inline constexpr int kCritical = 50;

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL", "NOTSET", else "Level <n>".
std::string level_name(int level);

struct Record {
  std::string logger;
  int level = kNotSet;
  std::string message;  // arguments already substituted
  std::chrono::system_clock::time_point created;
  std::string exception;  // text of the exception being handled, if any
};

class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool filter(const Record& record) const = 0;
};

// Formats a record with a pattern holding %(asctime)s, %(levelname)s, %(levelno)s, %(name)s,
// %(message)s and %%; asctime uses `datefmt` (strftime, local time). An exception's text follows
// on the next lines.
class Formatter {
 public:
  explicit Formatter(std::string fmt = "%(message)s", std::string datefmt = "%Y-%m-%d %H:%M:%S");
  virtual ~Formatter() = default;
  virtual std::string format(const Record& record) const;

 private:
  std::string fmt_;
  std::string datefmt_;
};

class Handler {
 public:
  Handler();
  virtual ~Handler() = default;
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void set_level(int level) noexcept { level_ = level; }
  int level() const noexcept { return level_; }
  void add_filter(std::shared_ptr<const Filter> filter);
  void set_formatter(std::shared_ptr<const Formatter> formatter);

  // Applies level, filters and formatter, then writes. Errors while writing are swallowed (a log
  // line must never take the program down).
  void handle(const Record& record);
  virtual void close() {}

 protected:
  virtual void emit(const std::string& line) = 0;

 private:
  std::atomic<int> level_{kNotSet};
  std::mutex mu_;
  std::vector<std::shared_ptr<const Filter>> filters_;
  std::shared_ptr<const Formatter> formatter_;
};

// Discards everything.
class NullHandler : public Handler {
 protected:
  void emit(const std::string&) override {}
};

// Appends each line and "\n" to a file, flushed at once. The constructor opens (creating) the
// file and throws std::system_error when it cannot. `mode` applies when the file is created.
class FileHandler : public Handler {
 public:
  explicit FileHandler(const std::string& path, unsigned mode = 0644);
  // The file `name` of the open folder `dir_fd` (`path` names it), following no link; only a
  // regular file with no other hard link, of this process's user and writable by no one else
  // (files::shared_write), is used (std::runtime_error otherwise), so that a name planted in the
  // folder never leads the log elsewhere.
  FileHandler(int dir_fd, const std::string& name, const std::string& path, unsigned mode);
  ~FileHandler() override;
  void close() override;
  const std::string& path() const noexcept { return path_; }

 protected:
  void emit(const std::string& line) override;

 private:
  std::string path_;
  std::mutex mu_;
  int fd_ = -1;
};

class Logger {
 public:
  Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const noexcept { return name_; }
  void set_level(int level) noexcept { level_ = level; }
  // The logger's own level; kNotSet when unset.
  int level() const noexcept { return level_; }
  int effective_level() const noexcept;
  bool is_enabled_for(int level) const noexcept { return level >= effective_level(); }

  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  void clear_handlers();
  std::vector<std::shared_ptr<Handler>> handlers() const;

  void log(int level, std::string message, std::string exception = {});

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) {
    emit(kDebug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) {
    emit(kInfo, f, std::forward<A>(a)...);
  }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) {
    emit(kWarning, f, std::forward<A>(a)...);
  }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) {
    emit(kError, f, std::forward<A>(a)...);
  }
  template <class... A>
  void critical(fmt::format_string<A...> f, A&&... a) {
    emit(kCritical, f, std::forward<A>(a)...);
  }
  // At ERROR, with the text of the exception being handled (call inside a catch block).
  template <class... A>
  void exception(fmt::format_string<A...> f, A&&... a) {
    if (is_enabled_for(kError)) {
      log(kError, fmt::format(f, std::forward<A>(a)...), current_exception_text());
    }
  }

  static std::string current_exception_text();

 private:
  template <class... A>
  void emit(int level, fmt::format_string<A...> f, A&&... a) {
    if (is_enabled_for(level)) log(level, fmt::format(f, std::forward<A>(a)...));
  }

  std::string name_;
  Logger* parent_;
  std::atomic<int> level_{kNotSet};
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of `name` ("a.b.c"), made on first use; the root logger for "" or "root". Loggers
// live until the process ends. The root starts at WARNING, like the usual facility.
Logger& get_logger(std::string_view name = {});

}  // namespace logging
