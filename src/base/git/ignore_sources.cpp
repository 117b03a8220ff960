#include "base/git/ignore_sources.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

#include "base/git/git.hpp"
#include "base/git/git_call.hpp"

namespace git {

namespace {

namespace fs = std::filesystem;

// What git reads when core.excludesFile is not set.
std::optional<fs::path> default_excludes_file() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0')
    return fs::path(xdg) / "git" / "ignore";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return fs::path(home) / ".config" / "git" / "ignore";
  return std::nullopt;
}

// The output's first line, without its line feed.
std::string first_line(const std::string& out) {
  return out.substr(0, out.find('\n'));
}

// One setting as `git config --get` reads it: its last value; none for a key given without one.
struct Setting {
  bool set = false;
  std::optional<std::string> value;
};

// core.excludesFile and core.ignorecase, in one call; nothing set when git cannot read them.
std::pair<Setting, Setting> core_settings(const fs::path& folder, std::stop_token stop) {
  const detail::Call call{.subcommand = "config",
                          .args = {"-z", "--get-regexp", "^core\\.(excludesfile|ignorecase)$"},
                          .c_locale = true};
  const process::Result listed = detail::run_git(folder, call, std::move(stop));
  std::pair<Setting, Setting> found;
  if (listed.returncode != 0) return found;
  // Records "<key>\n<value>\0", or "<key>\0" for a key without a value.
  for (std::size_t pos = 0; pos < listed.out.size();) {
    const std::string record = detail::field(listed.out, pos);
    const std::size_t feed = record.find('\n');
    Setting& setting =
        record.substr(0, feed) == "core.excludesfile" ? found.first : found.second;
    setting.set = true;
    setting.value = feed == std::string::npos ? std::nullopt : std::optional(record.substr(feed + 1));
  }
  return found;
}

// A boolean setting's value as git reads it: true, yes, on, false, no, off (any case), empty
// (false), or an integer git takes as an int (a k, m or g after it multiplies by 1024, 1024² or
// 1024³), true when not 0; none for anything else, which git refuses.
std::optional<bool> boolean(const std::optional<std::string>& value) {
  if (!value) return true;
  if (value->empty()) return false;
  std::string word = *value;
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (word == "true" || word == "yes" || word == "on") return true;
  if (word == "false" || word == "no" || word == "off") return false;
  errno = 0;
  char* end = nullptr;
  const std::intmax_t number = std::strtoimax(value->c_str(), &end, 0);
  if (errno == ERANGE || end == value->c_str()) return std::nullopt;
  std::string unit(end);
  for (char& c : unit)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::intmax_t factor = unit.empty() ? 1
                               : unit == "k" ? 1024
                               : unit == "m" ? 1024 * 1024
                               : unit == "g" ? 1024 * 1024 * 1024
                                             : 0;
  constexpr std::intmax_t kMax = std::numeric_limits<int>::max();
  if (factor == 0 || (number < 0 && -kMax / factor > number) ||
      (number > 0 && kMax / factor < number))
    return std::nullopt;
  return number != 0;
}

}  // namespace

IgnoreSources ignore_sources(const fs::path& folder, std::stop_token stop) {
  IgnoreSources found;
  found.excludes_file = default_excludes_file();
  try {
    const detail::Call where{.subcommand = "rev-parse",
                             .args = {"--show-toplevel", "--git-path", "info/exclude"},
                             .c_locale = true};
    const process::Result place = detail::run_git(folder, where, stop);
    if (place.returncode == 0) {
      const std::size_t feed = place.out.find('\n');
      if (feed != std::string::npos) {
        found.top = fs::path(place.out.substr(0, feed));
        found.info_exclude = folder / first_line(place.out.substr(feed + 1));
      }
    }
    const auto [excludes, fold] = core_settings(folder, stop);
    std::optional<std::string> excludes_file;
    if (excludes.value && (excludes.value->starts_with('~') ||
                           excludes.value->starts_with("%(prefix)/"))) {
      // A path git expands itself: asked as a path.
      const detail::Call setting{.subcommand = "config",
                                 .args = {"--path", "--get", "core.excludesFile"},
                                 .c_locale = true};
      const process::Result expanded = detail::run_git(folder, setting, stop);
      if (expanded.returncode == 0) excludes_file = first_line(expanded.out);
    } else if (excludes.value) {
      excludes_file = first_line(*excludes.value);
    }
    if (excludes_file && !excludes_file->empty()) found.excludes_file = folder / *excludes_file;
    found.ignore_case = fold.set && boolean(fold.value).value_or(false);
  } catch (const ExecutableError&) {
    // No git: only its default file is named.
  }
  return found;
}

}  // namespace git
