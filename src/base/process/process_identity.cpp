#include "base/process/process_identity.hpp"

#include <cerrno>
#include <charconv>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "base/files/unique_fd.hpp"

namespace process {
namespace {

// The number at the front of `text`, which is then past it; none when there is none.
std::optional<std::uint64_t> take_number(std::string_view& text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::string Identity::text() const {
  return std::to_string(pid) + " " + std::to_string(start_ticks);
}

std::optional<Identity> Identity::parse(std::string_view text) {
  text = trim_spaces(text);
  const std::optional<std::uint64_t> pid = take_number(text);
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
  if (text.empty() || text.front() != ' ') return std::nullopt;
  text.remove_prefix(1);
  const std::optional<std::uint64_t> start = take_number(text);
  if (!start || !text.empty()) return std::nullopt;
  return Identity{static_cast<pid_t>(*pid), *start};
}

std::optional<Identity> identity_of(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[1024];
  std::size_t length = 0;
  while (length < sizeof buffer) {
    const ssize_t n = ::read(fd.get(), buffer + length, sizeof buffer - length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    length += static_cast<std::size_t>(n);
  }
  // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so the fields are
  // counted from after the last ')'; the start time is the 20th of them (field 22).
  std::string_view stat(buffer, length);
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  stat.remove_prefix(close + 1);
  for (int field = 3; field < 22; ++field) {
    const std::size_t space = stat.find(' ', 1);
    if (space == std::string_view::npos) return std::nullopt;
    stat.remove_prefix(space);
  }
  stat.remove_prefix(1);
  const std::optional<std::uint64_t> start = take_number(stat);
  if (!start) return std::nullopt;
  return Identity{pid, *start};
}

Identity own_identity() {
  return identity_of(::getpid()).value_or(Identity{::getpid(), 0});
}

bool is_running(const Identity& identity) {
  return identity_of(identity.pid) == identity;
}

}  // namespace process
