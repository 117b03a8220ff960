// The user's consent to the project's MCP servers: the configuration is read with what the user
// accepted for this project, and a file whose content was not accepted starts nothing. The user
// is shown its servers (what is new or changed since the last yes first, with a count), told that
// its stdio servers run confined, and asked; running them unconfined is a choice of its own, asked
// again when a file of the project they could load changes: when the model's tools or a
// command's applied report write it, the servers are stopped before the write
// (terminal_app_mcp_writes.cpp) and asked about at their next call; they stay stopped while the
// question waits, and a yes given while such a file changed is asked again. An unattended run
// cannot ask, so it starts none of them and says so.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <utility>

#include "base/aio/cancel.hpp"
#include "base/aio/task.hpp"
#include "base/aio/thread.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/app/internal/mcp_project_digest.hpp"
#include "vilmep/app/internal/mcp_review.hpp"
#include "vilmep/app/terminal_app_mcp.hpp"
#include "vilmep/config/mcp_consent.hpp"
#include "vilmep/config/settings_store.hpp"
#include "vilmep/session/session_store.hpp"
#include "vilmep/write_record/project_writes.hpp"

namespace vilmep {

namespace {

constexpr std::string_view kNotStarted = "The MCP servers of .vilmep/mcp.json were not started: ";
constexpr std::string_view kDeclined = "you did not accept them. /mcp reload asks again.";
constexpr std::string_view kUnattended =
    "this unattended run cannot ask you to accept them. Start vilmep in this project without "
    "--goal to review and accept them.";

// Whether the model's tools or a command's applied report wrote a file that a yes to running the
// servers unconfined covers since `mark` (or writes since were lost from the record).
bool written_since(std::uint64_t mark) {
  const ProjectWrites since = project_writes_since(mark);
  return since.lost ||
         std::any_of(since.paths.begin(), since.paths.end(),
                     [](const std::string& path) { return covered_by_mcp_yes(path); });
}

// What a confined server reaches of the network, as the user's "network" setting says.
std::string network_words(process::Network network) {
  switch (network) {
    case process::Network::kNone:
      return "reach no network (\"network\": \"none\" in your settings)";
    case process::Network::kLoopback:
      return "reach only the ports this machine listens on at its loopback, your local databases "
             "and services included (\"network\": \"loopback\" in your settings)";
    case process::Network::kOutside:
    case process::Network::kOutsideAndLoopback:
      return "reach the outside network through vilmep's relay but no service of this machine "
             "(\"network\": \"all\" in your settings)";
    case process::Network::kHost:
      return "reach all this machine reaches, its own services included";
  }
  return "";
}

// The lines above the choices: how the stdio servers would run.
std::vector<std::string> run_lines(const McpReview& review) {
  if (!review.has_stdio) return {};
  if (review.confinement.state == ConfinementState::kReady) {
    const process::Network network =
        review.confined_view ? review.confined_view->network : process::Network::kNone;
    return {
        "Its stdio servers run confined, as the commands vilmep runs without asking: they "
        "see the project and the system's and toolchain folders, write only the project, "
        "have a home folder of their own and none of your home's files, and " +
        network_words(network) + "."};
  }
  const std::string why =
      review.confinement.state == ConfinementState::kOff
          ? "your settings turn confinement off"
          : "commands cannot be confined on this machine: " + review.confinement.reason;
  return {"Its stdio servers cannot run confined (" + why + "): they can only run unconfined."};
}

}  // namespace

bool AppMcp::is_unattended() const {
  const json::Json& cli = store_.cli_options;
  if (!cli.is_object()) return false;
  auto goal = cli.find("goal");
  return goal != cli.end() && json::is_truthy(*goal);
}

aio::Awaitable<config::McpSettings> AppMcp::read_accepted_mcp_settings() {
  const std::filesystem::path root = store_.project.project_root;
  const ConfinementSettings confinement = confinement_settings(store_.user_settings);
  // How the servers run now (at a reload): those unconfined stop before a question waits.
  std::set<std::string> running = unconfined_now();
  for (;;) {
    const std::optional<config::McpAcceptance> earlier =
        config::accepted_mcp_record(store_.user_settings, root);
    // Taken before the project's files are looked at: every write after the look is in the
    // record from here, and so is every stop before a write.
    const std::uint64_t mark = project_writes_mark();
    const std::uint64_t stops = write_stops_;
    auto read = [root, earlier, confinement] {
      return review_mcp_settings(root, earlier, confinement);
    };
    McpReview review = co_await aio::to_thread(read);
    launches_.clear();
    if (review.settings.servers.empty()) co_return std::move(review.settings);
    if (review.mode != McpRunMode::kAsk) {
      launches_ = review.launches(root);
      writes_mark_ = mark;
      write_stops_seen_ = stops;
      for (const auto& [name, launch] : launches_) {
        store_.mcp_link_manager->set_stdio_launch(name, launch);
        if (!launch.confinement) watch_project_writes();
      }
      co_return std::move(review.settings);
    }

    std::string_view why = kUnattended;
    if (!is_unattended()) {
      co_await stop_unconfined_servers(std::exchange(running, {}));
      const McpConsent answer = co_await ask_mcp_consent(review);
      // A file they could load that changed while the question waited was not in it: the
      // question is asked again, naming it.
      if (answer == McpConsent::kUnconfined && (write_stops_ != stops || written_since(mark)))
        continue;
      if (answer != McpConsent::kNone) {
        // The file is read again under the new acceptance: a file or a program file changed
        // meanwhile is asked about again, never started on an answer about other content.
        std::optional<std::string> digest;
        if (answer == McpConsent::kUnconfined) {
          auto project_digest = [root] {
            const McpProjectFiles files = mcp_project_files(root);
            keep_mcp_project_files(root, files);
            return files.digest;
          };
          digest = co_await aio::to_thread(project_digest);
        }
        const config::McpAcceptance accepted = review.acceptance(digest);
        config::save_user_setting_changes(store_.user_settings,
                                          {config::mcp_acceptance(root, accepted)});
        continue;
      }
      why = kDeclined;
    }
    config::McpSettings settings = std::move(review.settings);
    settings.servers = json::Json::object();
    settings.diagnostics.push_back(std::string(kNotStarted) + std::string(why));
    co_return settings;
  }
}

bool AppMcp::runs_unconfined(const std::string& server_name) const {
  const auto launch = launches_.find(server_name);
  return launch != launches_.end() && !launch->second.confinement;
}

bool AppMcp::covered_files_written() const {
  return written_since(writes_mark_);
}

aio::Awaitable<void> AppMcp::ask_again_if_covered_files_written(std::string server_name) {
  if (!runs_unconfined(server_name) || !asks_before_start()) co_return;
  co_await aio::shield(start_own_task(ask_again_now(std::move(server_name)), "mcp-ask-again"));
}

aio::Awaitable<void> AppMcp::ask_again_now(std::string server_name) {
  // One question for the calls that find the same writes.
  aio::Semaphore::Guard held = co_await ask_again_lock_.acquire();
  if (!runs_unconfined(server_name) || !asks_before_start()) co_return;
  co_await reload_mcp_configuration();
}

aio::Awaitable<void> AppMcp::take_in_start_writes(std::string server_name) {
  if (!runs_unconfined(server_name) || asks_before_start()) co_return;
  const std::filesystem::path root = store_.project.project_root;
  aio::Semaphore::Guard held = co_await take_in_lock_.acquire();
  const std::optional<config::McpAcceptance> earlier =
      config::accepted_mcp_record(store_.user_settings, root);
  if (!earlier || !earlier->unconfined) co_return;
  const auto accepted = earlier->unconfined->find(server_name);
  if (accepted == earlier->unconfined->end()) co_return;
  auto look = [root, digest = accepted->second,
               mark = writes_mark_]() -> std::optional<std::string> {
    const std::optional<McpProjectFiles> then = kept_mcp_project_files(root, digest);
    if (!then) return std::nullopt;
    const McpProjectFiles now = mcp_project_files(root);
    if (!now.unwatched.empty() || now.digest == digest) return std::nullopt;
    const ProjectWrites written = project_writes_since(mark);
    if (written.lost) return std::nullopt;
    for (const std::string& path : changed_project_files(*then, now)) {
      if (written.paths.contains(path)) return std::nullopt;
    }
    keep_mcp_project_files(root, now);
    return now.digest;
  };
  const std::optional<std::string> digest = co_await aio::to_thread(look);
  // A yes given meanwhile stands; servers stopped before a write meanwhile are asked about.
  if (!digest || write_stops_ != write_stops_seen_ ||
      config::accepted_mcp_record(store_.user_settings, root) != earlier)
    co_return;
  config::McpAcceptance updated = *earlier;
  for (auto& [name, covered] : *updated.unconfined) {
    if (covered == accepted->second) covered = *digest;
  }
  config::save_user_setting_changes(store_.user_settings, {config::mcp_acceptance(root, updated)});
}

aio::Awaitable<AppMcp::McpConsent> AppMcp::ask_mcp_consent(McpReview review) {
  // A sign-in under way gives the input box back when it ends: the question waits for it, so
  // that the box it borrows is the one it puts back.
  aio::Task<> login = store_.tasks.auto_login_task;
  if (login.valid() && !login.done() && login != aio::current_task()) {
    std::vector<aio::AnyTask> tasks = {login};
    co_await aio::wait_all(std::move(tasks));
  }

  ApprovalSnapshot snapshot = _snapshot_approval_input_state();
  // However long the list, the count is at its head and beside the question.
  const std::size_t count = review.settings.written.size();
  const std::string servers = count == 1 ? "1 MCP server" : std::to_string(count) + " MCP servers";
  app_.print("\nThis project's .vilmep/mcp.json would start " + servers + ":", "white");
  for (const std::string& line :
       config::describe_mcp_servers(review.settings.written, review.views))
    app_.print(line, "blue");
  for (const std::string& line : run_lines(review))
    app_.print("\n" + line, "yellow");
  app_.print("\nStart " + (count == 1 ? std::string("it") : "these " + std::to_string(count)) +
             "? Your answer holds for this content of the file; a changed file asks again.");
  const bool confined = !review.has_stdio || review.confinement.state == ConfinementState::kReady;
  std::vector<std::string> keys;
  if (confined) {
    keys.push_back("y");
    app_.print(review.has_stdio ? "  (Y) Yes, start them, the stdio servers confined."
                                : "  (Y) Yes, start them.",
               "green");
  }
  if (review.has_stdio) {
    keys.push_back("u");
    app_.print(
        "  (U) Yes, and run the stdio servers unconfined, with your own permissions: they can read "
        "and change all you can. This yes holds while no file of the project that they could "
        "load changes (any outside .git and .vilmep, whatever git ignores; what their own start "
        "writes is taken in): a change, a goal's own edit included, stops them and asks again.",
        "yellow");
    if (!review.unwatched.empty()) {
      app_.print("      vilmep cannot watch this project's files (" + review.unwatched +
                     "): this yes holds for this start alone.",
                 "yellow");
    }
  }
  keys.push_back("n");
  app_.print("  (N) No, start none of them.", "red");

  app_.input_future.reset();
  std::string answer;
  std::exception_ptr failure;
  try {
    answer = co_await app_.get_choice(keys);
  } catch (...) {
    failure = std::current_exception();
  }
  _restore_approval_input_state(snapshot);
  if (failure) std::rethrow_exception(failure);
  answer = text::to_lower(answer);
  if (answer == "y" && confined) co_return McpConsent::kConfined;
  if (answer == "u" && review.has_stdio) co_return McpConsent::kUnconfined;
  co_return McpConsent::kNone;
}

}  // namespace vilmep
