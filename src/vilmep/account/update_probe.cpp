/*
 * Runs two version checks against published documents: one compares the installed version with the
 * newest on the package index, the other with end-of-life and deprecation thresholds. Each public
 * check passes the installed version to an internal function that takes it as a parameter, fetches
 * a JSON document, validates its shape and prints at most one notice. Failures to fetch or read
 * the documents are logged, not thrown. The upgrade check also runs the configured installer to
 * decide which advice to give, and the lifecycle check records its verdict in the session store.
 */
#include "vilmep/account/update_probe.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <tuple>

#include "base/aio/aio.hpp"
#include "base/http/error.hpp"
#include "base/http/url.hpp"
#include "base/log/logging.hpp"
#include "base/process/program_table.hpp"
#include "base/shellwords/shellwords.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/account/firebase.hpp"
#include "vilmep/account/firebase_settings.hpp"
#include "vilmep/confinement/shell_runs.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/session_store.hpp"
#include "vilmep/version.hpp"

namespace vilmep {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kCheckTimeout{5};
// Longer than the fetch limit because it covers a run of the external installer program.
constexpr std::chrono::seconds kListTimeout{20};

// The upgrade check logs to the default logger and the lifecycle check to the named one below, so
// their levels can differ.
logging::Logger& update_probe_log() {
  return logging::get_logger();
}

logging::Logger& probe_log() {
  return logging::get_logger("vilmep.update_probe");
}

// A GET of `url` answered as JSON, 5 s per phase.
aio::Awaitable<json::Json> fetch_document(std::string url) {
  http::Request request;
  request.url = std::move(url);
  co_return co_await internal::send_for_json(std::move(request), kCheckTimeout);
}

// The name of the package index in log lines: the host of its address.
std::string index_name(std::string_view url) {
  // The name is used only in log text, so an address that cannot be parsed gets a general wording
  // instead of stopping the check.
  try {
    return http::parse_url(url).host;
  } catch (const std::exception&) {
    return "the package index";
  }
}

std::string probe_lower(std::string s) {
  // The parameter is unsigned char because std::tolower has undefined behaviour for negative
  // values, which a plain char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<std::string> installed_version() {
  const std::string text = kVersion;
  // An empty version is turned into none, which makes both checks skip their work.
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::vector<std::string>> installer_argv() {
  std::optional<std::vector<std::string>> words = shellwords::split(installer_command());
  // Text that cannot be split and text without words both mean that no installer is configured, so
  // a returned list has at least one element and front() may be used on it.
  if (!words || words->empty()) return std::nullopt;
  return words;
}

std::optional<std::vector<std::string>> installer_run_argv() {
  std::optional<std::vector<std::string>> argv = installer_argv();
  if (!argv) return std::nullopt;
  // Only the first word is replaced by the program that was found; leading arguments stay in
  // place. For "tool --quiet" the result is the located tool followed by "--quiet".
  std::optional<std::string> program = process::find_program(argv->front());
  if (!program) return std::nullopt;
  argv->front() = std::move(*program);
  return argv;
}

std::string installer_name() {
  std::optional<std::vector<std::string>> argv = installer_argv();
  if (!argv) return "a package installer";
  // Taken from the configured word, not the located program, so a name is available even when the
  // lookup fails: "/opt/bin/tool --quiet" gives "tool".
  return fs::path(argv->front()).filename().string();
}

aio::Awaitable<bool> installer_manages_package() {
  // Tested separately from the lookup below so that the log tells a missing setting from a program
  // that cannot be found.
  if (!installer_argv()) {
    update_probe_log().debug(
        "No package installer is configured; treating as not installer-managed.");
    co_return false;
  }
  const std::string name = installer_name();
  std::optional<std::vector<std::string>> argv = installer_run_argv();
  if (!argv) {
    update_probe_log().debug("{} not found in PATH; treating as not {}-managed.", name, name);
    co_return false;
  }
  argv->push_back("list");
  ShellOptions options;
  options.timeout = kListTimeout;
  const ShellResult result = co_await run_command(std::move(*argv), options);
  // Without an exit status the run gave no verdict, so the answer is "not managed" and the error
  // text is logged.
  if (!result.returncode) {
    update_probe_log().debug("{} list check failed; treating as not {}-managed: {}", name, name,
                             result.error.value_or("no exit status"));
    co_return false;
  }
  // Needs both a zero exit status and the name in the output. The output is lowercased first, so a
  // listing that shows "Vilmep" matches too.
  co_return *result.returncode == 0 &&
      probe_lower(result.stdout_text).find("vilmep") != std::string::npos;
}

aio::Awaitable<void> update_probe() {
  co_await internal::update_probe(installed_version());
}

aio::Awaitable<void> internal::update_probe(std::optional<std::string> installed) {
  logging::Logger& log = update_probe_log();
  if (!installed) {
    log.debug("Could not determine current Vilmep version. Skipping upgrade check.");
    co_return;
  }
  try {
    // Parsed before the request, so an unreadable installed version ends the check without using
    // the network.
    const version::Version current = version::parse(*installed);
    log.debug("Current Vilmep version: {}", *installed);
    const std::string url = package_index_url();
    const std::string index = index_name(url);
    const json::Json body = co_await fetch_document(url);
    if (!body.is_object()) throw std::runtime_error("the package index reply is not an object");
    // A missing "info" becomes an empty object and then a null version, which ends in the quiet
    // warning below. A member of the wrong type throws instead and is logged as unexpected.
    const json::Json info = body.contains("info") ? body.at("info") : json::Json::object();
    if (!info.is_object()) throw std::runtime_error("its \"info\" member is not an object");
    const json::Json latest = info.contains("version") ? info.at("version") : json::Json();
    if (!json::is_truthy(latest)) {
      log.warning("Could not find version info in {} response.", index);
      co_return;
    }
    if (!latest.is_string()) throw std::runtime_error("its latest version is not text");
    // The text comes from a remote reply and is written to the log and the terminal, so control
    // sequences are removed before either use.
    const std::string latest_text = text::strip_control_sequences(latest.get<std::string>());
    const version::Version newest = version::parse(latest_text);
    log.debug("Latest vilmep version on {}: {}", index, latest_text);
    // Also covers an installed version newer than the index, such as 2.1 against a published 2.0.
    if (newest <= current) {
      log.debug("vilmep is up to date.");
      co_return;
    }
    std::string message = "A new version of Vilmep is available: " + latest_text + ".";
    // Asked only once an upgrade is known to exist, because it starts another program and may wait
    // up to 20 seconds.
    const bool managed = co_await installer_manages_package();
    message += managed ? " To upgrade, run /upgrade." : " Please upgrade.";
    cout("\n" + message, "yellow");
  } catch (const http::StatusError& e) {
    // Logs the status number alone, while other http errors are logged with their own text.
    log.warning("HTTP error checking for updates: {}", e.status());
  } catch (const http::Error& e) {
    log.warning("Network error checking for updates: {}", e.what());
  } catch (const std::exception& e) {
    log.exception("An unexpected error occurred while checking for updates: {}", e.what());
  }
}

aio::Awaitable<json::Json> fetch_version_lifecycle() {
  co_return co_await fetch_document(version_lifecycle_url());
}

// Returns the end-of-life version first and the deprecated one second. Both have the same type, so
// the compiler would not notice a swap; the std::tie in check_version_lifecycle relies on this
// order.
std::pair<version::Version, version::Version> parse_lifecycle_versions(
    const json::Json& lifecycle_data) {
  if (!lifecycle_data.is_object()) {
    throw std::invalid_argument("Lifecycle response must be a JSON object.");
  }
  // A missing threshold becomes null, so the object test below rejects it with the same message as
  // one of the wrong type.
  const json::Json eol =
      lifecycle_data.contains("end-of-life") ? lifecycle_data.at("end-of-life") : json::Json();
  const json::Json deprecated =
      lifecycle_data.contains("deprecated") ? lifecycle_data.at("deprecated") : json::Json();
  if (!eol.is_object() || !deprecated.is_object()) {
    throw std::invalid_argument("Lifecycle thresholds must both be JSON objects.");
  }
  // The returned pointer refers into the threshold passed in, so `eol` and `deprecated` must stay
  // alive until both versions are parsed.
  auto version_text = [](const json::Json& threshold) -> const json::Json* {
    auto it = threshold.find("version");
    return it != threshold.end() && it->is_string() ? &*it : nullptr;
  };
  const json::Json* eol_text = version_text(eol);
  const json::Json* deprecated_text = version_text(deprecated);
  if (eol_text == nullptr || deprecated_text == nullptr) {
    throw std::invalid_argument("Lifecycle threshold versions must both be strings.");
  }
  version::Version eol_version = version::parse(eol_text->get<std::string>());
  version::Version deprecated_version = version::parse(deprecated_text->get<std::string>());
  return {std::move(eol_version), std::move(deprecated_version)};
}

std::optional<LifecycleNotice> get_lifecycle_notice(const version::Version& current_version,
                                                    const version::Version& eol_version,
                                                    const version::Version& deprecated_version) {
  // Both limits are inclusive, and end-of-life is tested first because an old version can fall
  // under both. With limits 1.2 and 1.5, version 1.2 gets the red notice, 1.4 and 1.5 the yellow
  // one, and 1.6 none.
  if (current_version <= eol_version) {
    return LifecycleNotice{"\n" + std::string(EOL_DEACTIVATION_MESSAGE), "red"};
  }
  if (current_version <= deprecated_version) {
    return LifecycleNotice{
        "\nThis version of Vilmep has been deprecated. Please upgrade using /upgrade.", "yellow"};
  }
  return std::nullopt;
}

aio::Awaitable<void> check_version_lifecycle(SessionStore* session_store) {
  co_await internal::check_version_lifecycle(session_store, installed_version());
}

aio::Awaitable<void> internal::check_version_lifecycle(SessionStore* session_store,
                                                       std::optional<std::string> installed) {
  logging::Logger& log = probe_log();
  if (!installed) {
    log.debug("Could not determine current Vilmep version for lifecycle check.");
    co_return;
  }
  // Declared outside the try block because the comparison after it needs them; each handler
  // returns, so default values never reach that comparison.
  version::Version current;
  version::Version eol;
  version::Version deprecated;
  try {
    current = version::parse(*installed);
    const json::Json document = co_await fetch_version_lifecycle();
    std::tie(eol, deprecated) = parse_lifecycle_versions(document);
  } catch (const http::Error& e) {
    log.warning("Unable to check Vilmep version lifecycle: {}", e.what());
    co_return;
  } catch (const std::invalid_argument& e) {
    log.warning("Invalid Vilmep version lifecycle data: {}", e.what());
    co_return;
  } catch (const json::ParseError& e) {
    log.warning("Invalid Vilmep version lifecycle data: {}", e.what());
    co_return;
  } catch (const std::exception&) {
    // Reached by exceptions that none of the handlers above match; the check still ends quietly
    // for the user.
    log.exception("Unexpected error checking Vilmep version lifecycle.");
    co_return;
  }
  // Written only after a complete check, so a failed fetch leaves the earlier flag alone. It uses
  // the same comparison as the red notice, which keeps the two in agreement. A null store skips
  // the flag but not the notice.
  if (session_store != nullptr) session_store->is_eol = current <= eol;
  if (std::optional<LifecycleNotice> notice = get_lifecycle_notice(current, eol, deprecated)) {
    cout(notice->text, notice->style);
  }
}

}  // namespace vilmep
