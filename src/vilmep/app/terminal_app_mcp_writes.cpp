// A yes to running the project's stdio MCP servers unconfined is withdrawn before a file it covers
// changes: before the model's file tools or a command's applied report write, replace or remove
// such a file, the servers that run unconfined are stopped and their process groups seen gone,
// and the writer waits for that (write_record/project_writes.hpp's hook). A server that watches
// its files (a reloader, `node --watch`) so never runs the new bytes before the user has seen
// them named: the servers start again only after the question asked at their next call, or at
// /mcp reload, is answered yes. Where the stop cannot be confirmed in time, the write does not
// happen and the writer says why.

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/aio/loop.hpp"

#include "vilmep/app/internal/mcp_project_digest.hpp"
#include "vilmep/app/terminal_app_mcp.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep {

namespace {

// How long a writer waits for the servers to be stopped.
constexpr std::chrono::seconds kStopBeforeWriteWait{20};

constexpr std::string_view kNotStopped =
    "the MCP servers you allowed to run unconfined could load this file, and they could not be "
    "stopped before the write";

}  // namespace

// What the writers' threads and the loop share: the loop to ask, and the component (loop thread
// only; null once it is gone).
struct AppMcp::WriteWatch {
  aio::Loop* loop = nullptr;
  AppMcp* owner = nullptr;
};

// The answer a writer waits for: "" once the servers are stopped, else why they are not.
struct AppMcp::StopAnswer {
  std::promise<std::string> promise;
};

void AppMcp::watch_project_writes() {
  if (write_watch_) return;
  write_watch_ = std::make_shared<WriteWatch>();
  write_watch_->loop = &aio::current_loop();
  write_watch_->owner = this;
  write_hook_.emplace([watch = write_watch_](const std::vector<std::string>& paths) {
    return before_covered_write(watch, paths);
  });
}

void AppMcp::unwatch_project_writes() {
  write_hook_.reset();
  if (write_watch_) write_watch_->owner = nullptr;
}

std::string AppMcp::before_covered_write(const std::shared_ptr<WriteWatch>& watch,
                                         const std::vector<std::string>& paths) {
  if (std::none_of(paths.begin(), paths.end(),
                   [](const std::string& path) { return covered_by_mcp_yes(path); }))
    return "";
  // The loop's own thread cannot wait for the loop.
  if (watch->loop->in_loop_thread())
    return std::string(kNotStopped) +
           " (the write was asked for on the event loop). Nothing was "
           "written.";
  auto answer = std::make_shared<StopAnswer>();
  std::future<std::string> stopped = answer->promise.get_future();
  aio::post_to_loop(*watch->loop, [watch, answer] {
    if (watch->owner == nullptr) return answer->promise.set_value("");
    watch->owner->stop_before_write(answer);
  });
  if (stopped.wait_for(kStopBeforeWriteWait) != std::future_status::ready) {
    return fmt::format(
        "{} within {} seconds. Nothing was written; /mcp reload asks about them "
        "again.",
        kNotStopped, kStopBeforeWriteWait.count());
  }
  try {
    return stopped.get();
  } catch (const std::future_error&) {
    // The stop ended without an answer: the program is closing.
    return std::string(kNotStopped) + ". Nothing was written.";
  }
}

void AppMcp::stop_before_write(std::shared_ptr<StopAnswer> answer) {
  // From here the servers ask again before they start, whether or not the write then lands.
  ++write_stops_;
  start_own_task(stop_for_write(std::move(answer)), "mcp-stop-before-write");
}

aio::Awaitable<void> AppMcp::stop_for_write(std::shared_ptr<StopAnswer> answer) {
  std::set<std::string> none;
  const UnconfinedStop stop = co_await stop_unconfined_servers(std::move(none));
  if (!stop.ended) {
    answer->promise.set_value(std::string(kNotStopped) +
                              ": a process of theirs still runs. Nothing was written; /mcp reload "
                              "asks about them again.");
    co_return;
  }
  answer->promise.set_value("");
  if (stop.servers == 0) co_return;
  app_.print(
      "\nThe MCP servers that run unconfined were stopped before a file they could load was "
      "changed; they start again once you say yes to them again (at their next call or /mcp "
      "reload).",
      "yellow");
}

std::set<std::string> AppMcp::unconfined_now() const {
  std::set<std::string> names;
  for (const auto& [name, launch] : launches_) {
    if (!launch.confinement && store_.mcp_servers.contains(name)) names.insert(name);
  }
  for (const std::string& name : store_.mcp_link_manager->unconfined_servers()) {
    const auto definition = store_.mcp_servers.find(name);
    // A remote server runs nothing here.
    if (definition != store_.mcp_servers.end() && definition->is_object() &&
        definition->value("type", "") == "http")
      continue;
    names.insert(name);
  }
  return names;
}

aio::Awaitable<AppMcp::UnconfinedStop> AppMcp::stop_unconfined_servers(
    std::set<std::string> names) {
  // One stop at a time: a writer never finds the servers gone from the configuration while
  // another stop still waits for their processes.
  aio::Semaphore::Guard held = co_await unconfined_stop_lock_.acquire();
  names.merge(unconfined_now());
  names.insert(unconfirmed_stops_.begin(), unconfirmed_stops_.end());
  UnconfinedStop stop{.servers = names.size()};
  // Out of the configuration first, so that nothing starts them while they stop; they start again
  // only on the answer to the question about them.
  for (const std::string& name : names) {
    if (!runs_unconfined(name) || !store_.mcp_servers.contains(name)) continue;
    store_.mcp_servers.erase(name);
    stopped_for_question_.insert(name);
  }
  unconfirmed_stops_.clear();
  for (const std::string& name : names) {
    const bool ended = co_await stop_server(name);
    if (!ended) unconfirmed_stops_.insert(name);
    if (store_.mcp_server_status.contains(name))
      status_record(name)["connection"] = store_.mcp_link_manager->get_server_status(name);
  }
  stop.ended = unconfirmed_stops_.empty();
  co_return stop;
}

bool AppMcp::asks_before_start() const {
  return write_stops_ != write_stops_seen_ || covered_files_written();
}

}  // namespace vilmep
