/*
 * Turns one set of usage values into a line of JSON and appends it to the usage file. The values
 * are converted and serialized first, on the caller's side, so bad input fails before the file
 * system is involved. The finished line then goes to a worker thread, which expands the path,
 * creates the parent folder and tries a fixed list of writers. The writers report trouble as
 * WriteFailure, whose flag decides whether the next one may try. File errors end up as the text
 * the coroutine answers.
 */
#include "vilmep/billing/usage_ledger.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/aio/thread.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/pynum.hpp"

namespace vilmep {

namespace {

namespace fs = std::filesystem;

// A writer's failure; `bytes_written` tells whether part of the line may already be in the file.
class WriteFailure : public std::runtime_error {
 public:
  WriteFailure(const std::string& what, bool bytes_written)
      : std::runtime_error(what), bytes_written_(bytes_written) {}
  bool bytes_written() const { return bytes_written_; }

 private:
  bool bytes_written_;
};

// Null, false, "", [] and {} count as empty and become zero in both converters. A numeric 0 is not
// listed because the ordinary number branches already give zero for it.
bool is_empty_value(const json::Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

// Goes from the loosest kinds of value to the strictest. Because empty values have left by then, a
// boolean that reaches the second test must be true and counts as 1. A text that does not parse,
// or a non-empty array or object, falls through to the final throw.
std::int64_t to_int(const json::Json& v, const char* field) {
  if (is_empty_value(v)) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // The cast below would turn a larger value negative. 9223372036854775807 still passes, one
    // more is refused.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw std::invalid_argument(fmt::format("{} is too large", field));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The bound lies just under 2^63 (about 9.223e18), so the cast that follows stays in range;
    // NaN and infinities are caught by isfinite(). For example 1200.9 becomes 1200 and -2.7
    // becomes -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
      throw std::invalid_argument(fmt::format("{} cannot be converted to an integer", field));
    }
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    if (auto n = text::parse_int(v.get_ref<const std::string&>())) return *n;
  }
  throw std::invalid_argument(fmt::format("{} is not an integer", field));
}

double to_double(const json::Json& v, const char* field) {
  if (is_empty_value(v)) return 0.0;
  if (v.is_boolean()) return 1.0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    if (auto d = text::parse_float(v.get_ref<const std::string&>())) return *d;
  }
  throw std::invalid_argument(fmt::format("{} is not a number", field));
}

std::string utc_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  // The format yields 20 characters for a four-digit year, such as 2026-03-04T05:06:07Z, plus the
  // terminating zero.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The timestamp is taken when the record is built, so a line that waits for the file lock carries
// the earlier time and lines need not be in strict time order.
json::Json build_metrics(const UsageMetrics& m) {
  json::Json record = json::Json::object();
  record["timestamp"] = utc_timestamp();
  record["input_tokens"] = to_int(m.input_tokens, "input_tokens");
  record["output_tokens"] = to_int(m.output_tokens, "output_tokens");
  record["cost"] = text::round_half_even(to_double(m.cost, "cost"), 2);
  record["dev_time"] = text::round_half_even(to_double(m.dev_time, "dev_time"), 2);
  return record;
}

std::string serialize_metrics(const json::Json& metrics) {
  return json::dumps_compact(metrics) + "\n";
}

fs::path prepare_path(const std::string& path_str) {
  return fs::path(files::expand_vars(files::expand_user(path_str)));
}

// A bare file name has no parent and needs no folder. A folder that cannot be created throws a
// filesystem error rather than a WriteFailure, which ends the append before a writer is tried.
void ensure_parent_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) fs::create_directories(parent);
}

std::string errno_text(int err, const fs::path& path) {
  return fmt::format("{}: {}", path.string(), std::generic_category().message(err));
}

// Writes every byte; answers errno (0 on success) and counts what reached the file.
int write_bytes(int fd, std::string_view data, bool& wrote_any) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before anything was written, so the same bytes are offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take only part of the data. The flag stays set once bytes went out, even if a
    // later round fails, because the caller must then not start the line again.
    wrote_any = wrote_any || n > 0;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// The usage file opened for appending; throws WriteFailure when it cannot be opened or is no
// regular file (a named pipe is never waited on: it is opened without blocking).
int open_for_append(const fs::path& path) {
  // O_NONBLOCK makes opening a pipe that has no reader fail at once instead of hanging the worker.
  // O_APPEND places each write at the current end of the file, whoever else has extended it.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (fd < 0) throw WriteFailure(errno_text(errno, path), false);
  struct stat st {};
  // The check is made on the open descriptor, not on the path, so it describes the very file that
  // will be written.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw WriteFailure(path.string() + " is not a regular file", false);
  }
  ::fcntl(fd, F_SETFL, O_APPEND);  // a regular file: writes and syncs as usual
  return fd;
}

void write_with_fcntl(const fs::path& path, std::string_view data) {
  const int fd = open_for_append(path);
  int rc;
  do {
    // Waits until any other holder releases the lock; only an interruption by a signal repeats the
    // call.
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved before close(), which may change errno.
    const int err = errno;
    ::close(fd);
    throw WriteFailure(errno_text(err, path), false);
  }
  bool wrote_any = false;
  int err = write_bytes(fd, data, wrote_any);
  // A failed sync comes after all bytes were handed over, so the flag is set: trying another
  // writer could add the line twice.
  if (err == 0 && ::fsync(fd) != 0) {
    err = errno;
    wrote_any = true;
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (err != 0) throw WriteFailure(errno_text(err, path), wrote_any);
}

// Fails without touching the file, so the chain moves on to the next writer.
void write_with_msvcrt(const fs::path&, std::string_view) {
  throw WriteFailure("msvcrt byte-range locking is not available on this platform", false);
}

// Last resort when the locking writer could not write, for instance because flock is refused. It
// takes no lock and relies on O_APPEND alone for its position.
void write_with_os_open(const fs::path& path, std::string_view data) {
  const int fd = open_for_append(path);
  bool wrote_any = false;
  int err = write_bytes(fd, data, wrote_any);
  if (err == 0 && ::fsync(fd) != 0) {
    err = errno;
    wrote_any = true;
  }
  ::close(fd);
  if (err != 0) throw WriteFailure(errno_text(err, path), wrote_any);
}

// Tries the writers in order. A writer that fails before writing anything hands over to the
// next; one that fails after bytes may have reached the file stops the chain (another attempt
// could leave a duplicate or partial line) and its error leaves this function, as does the last
// writer's when none could write.
void blocking_append_usage(const std::string& path_str, const std::string& data) {
  const fs::path path = prepare_path(path_str);
  ensure_parent_dir(path);
  struct Writer {
    const char* name;
    void (*write)(const fs::path&, std::string_view);
  };
  static constexpr Writer kWriters[] = {{"_write_with_fcntl", write_with_fcntl},
                                        {"_write_with_msvcrt", write_with_msvcrt},
                                        {"_write_with_os_open", write_with_os_open}};
  auto& root = logging::get_logger();
  std::string last_failure;
  for (const auto& writer : kWriters) {
    try {
      writer.write(path, data);
      return;
    } catch (const WriteFailure& e) {
      root.debug("usage file write method {} failed: {}", writer.name, e.what());
      if (e.bytes_written()) throw;
      // Copied because the exception ends with this handler, while the text is needed after the
      // loop.
      last_failure = e.what();
    }
  }
  root.error("All write methods failed for usage file {}", path.string());
  throw std::runtime_error(last_failure);
}

}  // namespace

aio::Awaitable<std::optional<std::string>> usage_ledger(std::string output_path,
                                                        UsageMetrics metrics) {
  // Runs outside the try block, so a conversion error reaches the caller as an exception instead
  // of becoming the answered text. The lambda owns its path and line and shares nothing with the
  // coroutine while it runs.
  auto append = [output_path, data = serialize_metrics(build_metrics(metrics))] {
    blocking_append_usage(output_path, data);
  };
  std::optional<std::string> failure;
  try {
    // Waiting for the lock and syncing can both block, which must not hold up the event loop.
    co_await aio::to_thread(append);
  } catch (const std::exception& e) {
    logging::get_logger().exception("Failed to append usage metrics to {}", output_path);
    failure = e.what();
  }
  co_return failure;
}

}  // namespace vilmep
