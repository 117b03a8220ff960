#include "base/git/ignore_sources.hpp"

#include <cstdlib>
#include <string>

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
    const detail::Call setting{
        .subcommand = "config", .args = {"--path", "--get", "core.excludesFile"}, .c_locale = true};
    const process::Result excludes = detail::run_git(folder, setting, stop);
    if (excludes.returncode == 0 && !first_line(excludes.out).empty())
      found.excludes_file = folder / first_line(excludes.out);
    const detail::Call fold{
        .subcommand = "config", .args = {"--bool", "--get", "core.ignorecase"}, .c_locale = true};
    const process::Result folded = detail::run_git(folder, fold, stop);
    found.ignore_case = folded.returncode == 0 && first_line(folded.out) == "true";
  } catch (const ExecutableError&) {
    // No git: only its default file is named.
  }
  return found;
}

}  // namespace git
