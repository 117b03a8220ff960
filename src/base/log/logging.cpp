/*
 * Carries log records from named loggers to handlers and appends them as lines to files. A logger
 * first checks its effective level, then builds one record and offers it to its own handlers and
 * those of each ancestor. A handler applies its own level and filters, formats the record and
 * emits the line. The loggers live in one registry for the whole process, which links each to its
 * parent; that link is how levels and handlers set on an ancestor take effect further down.
 */
#include "base/log/logging.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <system_error>
#include <typeinfo>

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files/private_entry.hpp"

namespace logging {

std::string level_name(int level) {
  switch (level) {
    case kCritical:
      return "CRITICAL";
    case kError:
      return "ERROR";
    case kWarning:
      return "WARNING";
    case kInfo:
      return "INFO";
    case kDebug:
      return "DEBUG";
    case kNotSet:
      return "NOTSET";
    default:
      // A level between the named ones, such as 25, reads "Level 25".
      return "Level " + std::to_string(level);
  }
}

// --- Formatter ---

Formatter::Formatter(std::string fmt, std::string datefmt)
    : fmt_(std::move(fmt)), datefmt_(std::move(datefmt)) {}

// Goes through the pattern once and appends the values to a separate string, so a "%(name)s"
// inside a message is not expanded.
std::string Formatter::format(const Record& r) const {
  std::string out;
  out.reserve(fmt_.size() + r.message.size() + 16);
  for (std::size_t i = 0; i < fmt_.size();) {
    if (fmt_[i] != '%') {
      out += fmt_[i++];
      continue;
    }
    // Comes before the fields, so "%%(name)s" gives the literal text "%(name)s".
    if (fmt_.compare(i, 2, "%%") == 0) {
      out += '%';
      i += 2;
      continue;
    }
    // compare() stops at the end of the pattern, so a field cut short there simply does not match.
    auto field = [&](std::string_view key) { return fmt_.compare(i, key.size(), key) == 0; };
    if (field("%(asctime)s")) {
      std::time_t t = std::chrono::system_clock::to_time_t(r.created);
      std::tm tm{};
      localtime_r(&t, &tm);
      char buf[128];
      // strftime returns 0 when the text does not fit the buffer, and the time is then left out.
      std::size_t n = std::strftime(buf, sizeof buf, datefmt_.c_str(), &tm);
      out.append(buf, n);
      i += 11;
    } else if (field("%(levelname)s")) {
      out += level_name(r.level);
      i += 13;
    } else if (field("%(levelno)s")) {
      out += std::to_string(r.level);
      i += 11;
    } else if (field("%(name)s")) {
      out += r.logger.empty() ? "root" : r.logger;
      i += 8;
    } else if (field("%(message)s")) {
      out += r.message;
      i += 11;
    } else {
      // An unknown field stays as written: its "%" is copied here and the rest follows as ordinary
      // text.
      out += fmt_[i++];
    }
  }
  if (!r.exception.empty()) {
    out += '\n';
    out += r.exception;
  }
  return out;
}

// --- Handler ---

Handler::Handler() : formatter_(std::make_shared<Formatter>()) {}

void Handler::add_filter(std::shared_ptr<const Filter> filter) {
  std::lock_guard lock(mu_);
  filters_.push_back(std::move(filter));
}

void Handler::set_formatter(std::shared_ptr<const Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Handler::handle(const Record& record) {
  if (record.level < level_) return;
  // Held through filtering, formatting and emit, so filters and formatter cannot be swapped
  // halfway through a record.
  std::lock_guard lock(mu_);
  for (const auto& f : filters_) {
    if (!f->filter(record)) return;
  }
  try {
    emit(formatter_->format(record));
  } catch (const std::exception&) {
    // A failing log write must not take the caller down.
  }
}

// --- FileHandler ---

FileHandler::FileHandler(const std::string& path, unsigned mode) : path_(path) {
  // A link in the log file's place is refused: a log never writes through one.
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
}

// Opens `name` relative to an open directory; `path` is kept and used in error messages but not
// for opening. Anything except a regular file with a single link that passes files::shared_write
// is refused.
FileHandler::FileHandler(int dir_fd, const std::string& name, const std::string& path,
                         unsigned mode)
    : path_(path) {
  // O_NONBLOCK keeps the open from waiting for a reader when a FIFO has that name, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  fd_ = ::openat(dir_fd, name.c_str(),
                 O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                 mode);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
  // The checks use the open descriptor and not the name, so they describe the very file that will
  // be written.
  struct stat st {};
  std::string refusal;
  if (::fstat(fd_, &st) != 0) {
    refusal = std::system_error(errno, std::generic_category(), path).what();
  } else if (!S_ISREG(st.st_mode)) {
    refusal = path + " is not a regular file";
  } else if (st.st_nlink > 1) {
    refusal = path + " has " + std::to_string(st.st_nlink) + " hard links";
  } else if (const std::optional<std::string> why = files::shared_write(st)) {
    refusal = path + " " + *why;
  }
  // From here on the constructor throws. The destructor does not run for an object that was never
  // completed, so the descriptor has to be closed by hand.
  if (refusal.empty()) return;
  ::close(fd_);
  fd_ = -1;
  throw std::runtime_error(refusal);
}

FileHandler::~FileHandler() {
  close();
}

// May be called repeatedly, as the destructor does after an explicit close; -1 marks the file as
// closed, and emit then drops its lines.
void FileHandler::close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void FileHandler::emit(const std::string& line) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // Line and line break go out in one write, so with O_APPEND another writer's text does not
  // normally land between them.
  std::string data = line + "\n";
  const char* p = data.data();
  std::size_t left = data.size();
  // A short write goes on with the remaining bytes and an interrupted one is repeated. On other
  // errors the rest of the line is dropped without a report.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// --- Logger ---

int Logger::effective_level() const noexcept {
  // The nearest logger with a level of its own decides, starting with this one.
  for (const Logger* l = this; l; l = l->parent_) {
    int level = l->level_;
    if (level != kNotSet) return level;
  }
  return kNotSet;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(mu_);
  for (const auto& h : handlers_) {
    // A handler added twice would write each record twice.
    if (h == handler) return;
  }
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(mu_);
  std::erase(handlers_, handler);
}

void Logger::clear_handlers() {
  std::lock_guard lock(mu_);
  handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(mu_);
  // A copy, so log() runs the handlers without holding this logger's lock, and a handler removed
  // meanwhile stays alive until it is done.
  return handlers_;
}

void Logger::log(int level, std::string message, std::string exception) {
  if (!is_enabled_for(level)) return;
  Record record{name_, level, std::move(message), std::chrono::system_clock::now(),
                std::move(exception)};
  // Ancestors contribute their handlers but their levels are not asked again: a debug record that
  // "a.b" lets through reaches the root's handlers even with the root at WARNING.
  for (const Logger* l = this; l; l = l->parent_) {
    for (const auto& h : l->handlers())
      h->handle(record);
  }
}

// Gives text only while an exception is being handled, such as "std::runtime_error: disk full";
// otherwise it is empty.
std::string Logger::current_exception_text() {
  std::exception_ptr e = std::current_exception();
  if (!e) return {};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    int status = 0;
    // The result is allocated with malloc, so it is copied into `type` before free. If demangling
    // fails, the raw type name is used.
    char* name = abi::__cxa_demangle(typeid(ex).name(), nullptr, nullptr, &status);
    std::string type = status == 0 && name ? name : typeid(ex).name();
    std::free(name);
    return type + ": " + ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Returns the same logger for the same name. The reference stays valid for the life of the
// process, as entries are held by pointer and never erased.
Logger& get_logger(std::string_view name) {
  struct Registry {
    std::mutex mu;
    Logger root{"", nullptr};
    std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
    Registry() { root.set_level(kWarning); }
  };
  static Registry* registry = new Registry;  // never destroyed: threads may log during exit
  if (name.empty() || name == "root") return registry->root;
  std::lock_guard lock(registry->mu);
  if (auto it = registry->loggers.find(name); it != registry->loggers.end()) return *it->second;
  // Parents are made first so that each logger points at its nearest ancestor.
  Logger* parent = &registry->root;
  // For "a.b.c" this finds or makes "a" and then "a.b", which becomes the parent. Since ancestors
  // always exist first, no logger needs a new parent later.
  for (std::size_t dot = name.find('.'); dot != std::string_view::npos;
       dot = name.find('.', dot + 1)) {
    std::string prefix(name.substr(0, dot));
    auto it = registry->loggers.find(prefix);
    if (it == registry->loggers.end()) {
      it = registry->loggers.emplace(prefix, std::make_unique<Logger>(prefix, parent)).first;
    }
    parent = it->second.get();
  }
  auto logger = std::make_unique<Logger>(std::string(name), parent);
  // Taken before the move, which leaves `logger` null.
  Logger& ref = *logger;
  registry->loggers.emplace(std::string(name), std::move(logger));
  return ref;
}

}  // namespace logging
