// The start-up version checks and the installer test.
//
//   update_probe: compares the running version with the newest release named by the package
//     index document ({"info": {"version": ...}}, package_index_url()) and prints a yellow
//     notice when a newer one exists.
//   check_version_lifecycle: reads the service's lifecycle document
//     ({"end-of-life": {"version"}, "deprecated": {"version"}}, version_lifecycle_url()), records
//     in the session's `is_eol` whether this version is end-of-life, and prints the red
//     end-of-life or the yellow deprecation notice.
//   installer_manages_package: whether the configured package installer (VILMEP_INSTALLER) is
//     present and lists the package; the upgrade command refuses to run without it.
//
// The terminal application starts both checks as background tasks at start-up. They are best
// effort: every failure ends a check with one log line and nothing shown; only cancellation
// passes through. Each request is bounded by 5 s per phase, the installer's listing by 20 s.
// Versions are ordered as the public package index orders them (base/version).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"
#include "base/version/version.hpp"

namespace vilmep {

struct SessionStore;

inline constexpr std::string_view EOL_DEACTIVATION_MESSAGE =
    "This version of Vilmep has reached end-of-life and has been deactivated. Please upgrade "
    "using /upgrade to continue to use Vilmep.";

// One notice of the lifecycle check: the text (with its leading line break) and its style.
struct LifecycleNotice {
  std::string text;
  std::string style;
  bool operator==(const LifecycleNotice&) const = default;
};

// The running program's version; nullopt when the build carries none (not installed).
std::optional<std::string> installed_version();

aio::Awaitable<void> update_probe();

// With a session record, sets its `is_eol` (both ways); without one only prints the notice.
aio::Awaitable<void> check_version_lifecycle(SessionStore* session_store = nullptr);

// The decoded lifecycle document. Throws http::Error (http::StatusError for an error status) and
// json::ParseError.
aio::Awaitable<json::Json> fetch_version_lifecycle();

// The (end-of-life, deprecated) versions of the document. Throws std::invalid_argument
// "Lifecycle response must be a JSON object.", "Lifecycle thresholds must both be JSON
// objects." or "Lifecycle threshold versions must both be strings.", and
// version::InvalidVersion.
std::pair<version::Version, version::Version> parse_lifecycle_versions(
    const json::Json& lifecycle_data);

// The end-of-life notice when `current_version` <= `eol_version`, else the deprecation notice
// when `current_version` <= `deprecated_version`, else none.
std::optional<LifecycleNotice> get_lifecycle_notice(const version::Version& current_version,
                                                    const version::Version& eol_version,
                                                    const version::Version& deprecated_version);

// The words of VILMEP_INSTALLER; nullopt when none is configured (or its quoting is broken).
std::optional<std::vector<std::string>> installer_argv();

// The words of VILMEP_INSTALLER with its program as the absolute path vilmep starts: one of the
// programs it trusts (process/program_table.hpp); nullopt when none is configured or it is not
// such a program.
std::optional<std::vector<std::string>> installer_run_argv();

// The installer's program name for messages ("pipx" for "/usr/bin/pipx --quiet"), or
// "a package installer" when none is configured.
std::string installer_name();

// Whether the configured installer is found (installer_run_argv) and "<installer> list"
// exits with 0 and prints "vilmep" in any letter case. Never raises but cancellation.
aio::Awaitable<bool> installer_manages_package();

namespace internal {
// The checks for a given installed version (nullopt: not installed).
aio::Awaitable<void> update_probe(std::optional<std::string> installed);
aio::Awaitable<void> check_version_lifecycle(SessionStore* session_store,
                                             std::optional<std::string> installed);
}  // namespace internal

}  // namespace vilmep
