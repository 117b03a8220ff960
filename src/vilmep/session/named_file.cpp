#include "vilmep/session/named_file.hpp"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include "base/files/files.hpp"
#include "base/files/unique_fd.hpp"
#include "base/text/pynum.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/session/paths.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLongestShownName = 200;

bool is_path_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "\\server\share" (either separator) followed by the end or a separator.
bool is_unc_absolute(std::string_view p) {
  if (p.size() < 2 || !is_path_separator(p[0]) || !is_path_separator(p[1])) return false;
  std::size_t i = 2;
  const auto component = [&] {
    const std::size_t start = i;
    while (i < p.size() && !is_path_separator(p[i]))
      ++i;
    return i > start;
  };
  if (!component() || i >= p.size()) return false;
  ++i;
  return component();
}

// Whether `path` is `root` or lies below it, by whole components.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Throws the error `err` about `path` in the shape read_named_file promises.
[[noreturn]] void throw_named_file_error(int err, const fs::path& path) {
  const std::string name = path.string();
  if (err == ENAMETOOLONG) {
    throw std::runtime_error("the name is too long (" +
                             text::format_grouped(static_cast<double>(text::cp_length(name)), 0) +
                             " characters): " + shortened_name(name));
  }
  throw std::system_error(err, std::generic_category(), shortened_name(name));
}

fs::path canonical_or_throw(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) throw_named_file_error(ec.value(), path);
  return resolved;
}

}  // namespace

bool is_absolute_path(std::string_view path_text) {
  if (!path_text.empty() && path_text.front() == '/') return true;
  if (path_text.size() >= 3 && is_drive_letter(path_text[0]) && path_text[1] == ':' &&
      is_path_separator(path_text[2]))
    return true;
  return is_unc_absolute(path_text);
}

fs::path resolve_inside_project(std::string_view path_text, const fs::path& base,
                                const fs::path& root) {
  if (is_absolute_path(path_text)) throw std::invalid_argument("absolute paths are not permitted");
  const fs::path resolved_root = canonical_or_throw(fs::absolute(root));
  const fs::path candidate = canonical_or_throw(resolved_root / base / fs::path(path_text));
  if (!lies_within(candidate, resolved_root))
    throw std::invalid_argument("the path must remain within the project root");
  return candidate;
}

std::optional<ProjectFile> inside_project(const fs::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  fs::path root;
  try {
    root = get_project_state().project_root;
  } catch (const std::runtime_error&) {
    return std::nullopt;  // no session
  }
  const fs::path real_root = files::real_path(fs::absolute(root));
  if (!files::is_within(path, real_root)) return std::nullopt;
  std::string relative = path.lexically_relative(real_root).generic_string();
  if (relative.empty()) relative = ".";
  return ProjectFile::below(root, std::move(relative), path.string());
}

namespace {

// What the pipe open at `fd` (without waiting) holds up to its writer's end, once a writer came.
// The wait looks at `stop` every tenth of a second, so that a program that closes while a writer
// keeps the pipe open is not held up by it.
std::string read_pipe(int fd, const fs::path& path, std::size_t max_bytes, std::stop_token stop) {
  constexpr int kStopCheckMs = 100;
  std::string content;
  char buffer[64 * 1024];
  pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
  while (true) {
    if (stop.stop_requested()) throw PipeReadStopped(shortened_name(path.string()));
    const int ready = ::poll(&wait, 1, kStopCheckMs);
    if (ready < 0 && errno != EINTR) throw_named_file_error(errno, path);
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw_named_file_error(errno, path);
    }
    // Poll answers only once a writer came: an empty read after it is the writer's end.
    if (n == 0) return content;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes)
      throw files::FileTooLargeError(path, max_bytes);
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string read_named_file(const fs::path& path, std::size_t max_bytes, bool pipes,
                            std::stop_token stop) {
  files::UniqueFd fd;
  if (const std::optional<ProjectFile> file = inside_project(path)) {
    try {
      fd = file->open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
    } catch (const OutsideProjectRootError&) {
      throw std::runtime_error(shortened_name(path.string()) +
                               " was replaced by a link since it was named; it is not read");
    } catch (const std::system_error& e) {
      throw_named_file_error(e.code().value(), path);
    }
  } else {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) throw_named_file_error(errno, path);
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw_named_file_error(errno, path);
  if (S_ISDIR(info.st_mode)) throw_named_file_error(EISDIR, path);
  if (pipes && S_ISFIFO(info.st_mode)) return read_pipe(fd.get(), path, max_bytes, std::move(stop));
  if (!S_ISREG(info.st_mode))
    throw std::runtime_error(shortened_name(path.string()) + " is not a regular file");
  try {
    return files::read_regular_file(fd.get(), path, max_bytes);
  } catch (const std::system_error& e) {
    throw_named_file_error(e.code().value(), path);
  }
}

std::string shortened_name(std::string_view name) {
  const std::size_t length = text::cp_length(name);
  if (length <= kLongestShownName) return text::quote_unprintable_name(name);
  return text::quote_unprintable_name(
      text::cp_slice(name, 0, 120) + "\u2026" +
      text::cp_slice(name, static_cast<std::ptrdiff_t>(length) - 60));
}

}  // namespace vilmep
