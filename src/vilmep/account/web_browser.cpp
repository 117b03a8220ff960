/*
 * Screens an address and hands it to the user's browser without holding up the event loop.
 * open_in_browser applies is_openable_url first, then passes the address to the session's
 * url_opener when one is set. Otherwise start_browser runs on a worker thread, where it builds the
 * argument list, resolves the program to an absolute path and launches it detached. A refused
 * address or a failed launch comes back as false.
 */
#include "vilmep/account/web_browser.hpp"

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/aio/thread.hpp"
#include "base/http/error.hpp"
#include "base/http/url.hpp"
#include "base/log/logging.hpp"
#include "base/process/process.hpp"
#include "base/process/program_table.hpp"
#include "base/shellwords/shellwords.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

constexpr std::chrono::seconds kStartTimeout{10};

// The browser command for `url`: $BROWSER's first entry, else xdg-open. Its program is as
// written: start_browser finds it.
std::vector<std::string> browser_argv(const std::string& url) {
  std::vector<std::string> argv;
  if (const char* browser = std::getenv("BROWSER"); browser != nullptr && *browser != '\0') {
    std::string_view entry(browser);
    entry = entry.substr(0, entry.find(':'));
    // With BROWSER="firefox %s:chromium" the entry is "firefox %s" and the address takes the place
    // of the second word. Text that cannot be split leaves argv empty, so xdg-open is used.
    if (auto words = shellwords::split(entry)) argv = std::move(*words);
  }
  if (argv.empty()) argv = {"xdg-open"};
  bool placed = false;
  for (std::string& word : argv) {
    // Only a word that is exactly "%s" is replaced; "--url=%s" stays as it is and the address is
    // appended.
    if (word == "%s") {
      word = url;
      placed = true;
    }
  }
  if (!placed) argv.push_back(url);
  // These two words put the browser program at index 2, where start_browser looks for it.
  argv.insert(argv.begin(), {"setsid", "-f"});
  return argv;
}

bool start_browser(const std::string& url) {
  process::Options options;
  options.argv = browser_argv(url);
  // One of the programs vilmep trusts, by its absolute path: `setsid -f` answers before the
  // browser starts, so a missing one is found here, and setsid looks up nothing itself.
  const std::optional<std::string> browser = process::find_program(options.argv[2]);
  if (!browser) {
    logging::get_logger().warning("Unable to open the web browser: {} not found",
                                  text::strip_control_sequences(options.argv[2]));
    return false;
  }
  options.argv[2] = *browser;
  options.env_set.emplace_back("PATH", process::trusted_path());
  options.out = process::Stdio::kNull;
  options.err = process::Stdio::kNull;
  process::Limits limits;
  // The limit covers setsid, which forks and returns; exit code 0 says nothing about the page
  // having loaded.
  limits.timeout = kStartTimeout;
  try {
    return process::run(options, limits).returncode == 0;
  } catch (const process::SpawnError& e) {
    logging::get_logger().warning("Unable to open the web browser: {}", e.what());
    return false;
  }
}

}  // namespace

bool is_openable_url(std::string_view url) {
  for (char c : url) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  try {
    const http::UrlParts parts = http::parse_url(url);
    if (parts.host.empty()) return false;
    return parts.scheme == "https" ||
           (parts.scheme == "http" && http::is_loopback_host(parts.host));
  } catch (const http::Error&) {
    return false;
  }
}

aio::Awaitable<bool> open_in_browser(std::string url) {
  if (!is_openable_url(url)) {
    logging::get_logger().warning("Refused to open the address {}", http::redact_url(url));
    co_return false;
  }
  const UrlOpener opener = has_state() ? get_state().url_opener : UrlOpener();
  if (opener) co_return opener(url);
  // The closure owns the address, so the worker does not depend on the parameter.
  auto start = [url = std::move(url)] { return start_browser(url); };
  co_return co_await aio::to_thread(start);
}

StyledSegment address_segment(std::string_view url) {
  return {std::string(url), "blue"};
}

}  // namespace vilmep
