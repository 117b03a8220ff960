// Stopping servers: one server, a lost session, or all of them at shutdown, each within its
// deadline; and the clean-up of server processes that do not end by themselves.
#include <algorithm>
#include <cstring>

#include <signal.h>

#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/mcp/mcp_link_internal.hpp"

namespace vilmep {
namespace {

using StopClock = std::chrono::steady_clock;

// The time left until `deadline`; zero once it has passed.
aio::Duration time_until(StopClock::time_point deadline) {
  return std::max(aio::Duration::zero(),
                  std::chrono::duration_cast<aio::Duration>(deadline - StopClock::now()));
}

std::chrono::milliseconds wait_limit(aio::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// The moment `d` from now (a negative `d` counts as zero).
StopClock::time_point after(aio::Duration d) {
  return StopClock::now() +
         std::chrono::duration_cast<StopClock::duration>(std::max(aio::Duration::zero(), d));
}

}  // namespace

aio::Awaitable<bool> MCPLinkManager::Impl::close_server(std::string server_name) {
  aio::Lock* lock = find_lock(server_name);
  if (!lock) co_return true;
  const auto deadline = after(timing.shutdown_timeout);
  // Held until the end: while the handle lives, the group's leader stays unreaped, so the group's
  // id can be taken by no other.
  std::shared_ptr<process::Child> process;
  const auto tracked = [&] {
    if (auto found = processes.find(server_name); found != processes.end() && !process)
      process = found->second.child;
  };
  tracked();
  bool ended = true;
  try {
    std::shared_ptr<SessionEntry> entry;
    {
      auto held = co_await lock->acquire();
      entry = take_entry(server_name);
    }
    tracked();
    if (entry) {
      co_await stop_entry(shared_from_this(), server_name, entry, timing.shutdown_timeout);
      ended = entry->task.done();
    } else if (processes.contains(server_name)) {
      co_await force_process_cleanup(server_name, deadline);
    }
  } catch (...) {
    aio::rethrow_if_cancelled();
    mcp_link_log().exception("Failed to clean up MCP server {}.", repr_name(server_name));
    ended = false;
  }
  if (!process) co_return ended;
  // Whatever the polite stop left of the server's group goes too, and is seen gone.
  process->kill_tree();
  const bool gone = co_await group_gone(process->pid(), deadline);
  if (!gone)
    mcp_link_log().warning("MCP server {} left processes running.", repr_name(server_name));
  co_return ended&& gone;
}

aio::Awaitable<bool> MCPLinkManager::Impl::group_gone(
    pid_t group, std::chrono::steady_clock::time_point deadline) {
  // Killed processes end at once, but the kernel tells of it by no event: the table is looked at
  // again until they have (a quarter second at most, unless one waits on a device).
  for (;;) {
    const bool runs = co_await aio::to_thread([group] { return process::group_runs(group); });
    if (!runs) break;
    if (StopClock::now() >= deadline) co_return false;
    co_await aio::sleep(std::chrono::milliseconds(10));
  }
  co_return true;
}

aio::Awaitable<void> MCPLinkManager::Impl::discard_session(std::string server_name,
                                                           const SafeSession* session) {
  aio::Lock* lock = find_lock(server_name);
  if (!lock) co_return;
  std::shared_ptr<SessionEntry> entry;
  {
    auto held = co_await lock->acquire();
    auto it = sessions.find(server_name);
    if (it == sessions.end() || it->second->session.get() != session) co_return;
    entry = take_entry(server_name);
  }
  co_await stop_entry(shared_from_this(), server_name, entry, timing.shutdown_timeout);
}

aio::Awaitable<void> MCPLinkManager::Impl::stop_entry(std::shared_ptr<Impl> self,
                                                      std::string server_name,
                                                      std::shared_ptr<SessionEntry> entry,
                                                      aio::Duration timeout) {
  auto deadline = after(timeout);
  entry->task.cancel();
  const aio::Duration grace = std::min<aio::Duration>(self->timing.shutdown_grace,
                                                      std::max(aio::Duration::zero(), timeout));
  std::vector<aio::AnyTask> owner(1, entry->task);
  co_await aio::wait_all(owner, wait_limit(grace));
  if (!entry->task.done()) co_await self->force_process_cleanup(server_name, deadline);
  co_await aio::wait_all(owner, wait_limit(time_until(deadline)));
  if (entry->task.done()) {
    consume_task_result(entry->task);
  } else {
    mcp_link_log().warning("MCP server {} cleanup exceeded its deadline.", repr_name(server_name));
  }
}

aio::Awaitable<void> MCPLinkManager::Impl::aclose(std::optional<Seconds> timeout) {
  closed = true;
  co_await shutdown_all_sessions(timeout);
}

aio::Awaitable<void> MCPLinkManager::Impl::shutdown_all_sessions(std::optional<Seconds> timeout) {
  aio::Duration budget = timing.shutdown_timeout;
  if (timeout) {
    // Cut in seconds first: a huge time-out would not fit the loop's clock.
    budget = std::chrono::duration_cast<aio::Duration>(
        std::min<Seconds>(timing.shutdown_timeout, std::max(Seconds::zero(), *timeout)));
  }
  auto deadline = after(budget);
  auto entries = co_await take_all_entries();
  if (entries.empty()) {
    kill_unclosed_processes();
    co_return;
  }
  const aio::Duration remaining = time_until(deadline);
  std::vector<aio::AnyTask> cleanup_tasks;
  for (const auto& [name, entry] : entries)
    cleanup_tasks.push_back(aio::spawn(stop_entry(shared_from_this(), name, entry, remaining)));
  aio::WaitResult waited = co_await aio::wait_all(cleanup_tasks, wait_limit(remaining));
  finish_shutdown(entries, waited.done, waited.pending);
  kill_unclosed_processes();
}

aio::Awaitable<std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>>>
MCPLinkManager::Impl::take_all_entries() {
  std::vector<std::pair<std::string, aio::Lock*>> snapshot;
  for (const std::string& name : lock_order)
    snapshot.emplace_back(name, locks.at(name).get());
  std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>> entries;
  for (const auto& [name, lock] : snapshot) {
    auto held = co_await lock->acquire();
    if (auto entry = take_entry(name)) entries.emplace_back(name, std::move(entry));
  }
  co_return entries;
}

void MCPLinkManager::Impl::finish_shutdown(
    const std::vector<std::pair<std::string, std::shared_ptr<SessionEntry>>>& entries,
    const std::vector<aio::AnyTask>& done, const std::vector<aio::AnyTask>& pending) {
  for (const auto& [name, entry] : entries) {
    if (entry->task.done()) continue;
    entry->task.cancel();
    auto tracked = processes.find(name);
    if (tracked != processes.end()) signal_process_tree(*tracked->second.child, "kill");
  }
  for (const aio::AnyTask& task : done)
    consume_task_result(task);
  if (pending.empty()) return;
  for (const aio::AnyTask& task : pending)
    task.cancel();
  mcp_link_log().warning("MCP shutdown reached its overall cleanup deadline.");
}

void MCPLinkManager::Impl::forget_process(const std::string& server_name,
                                          const aio::AnyTask& task) {
  auto tracked = processes.find(server_name);
  if (tracked != processes.end() && tracked->second.owner == task) processes.erase(tracked);
}

void MCPLinkManager::Impl::signal_process_tree(process::Child& process, const char* signal_name) {
  int sig = std::strcmp(signal_name, "kill") == 0 ? SIGKILL : SIGTERM;
  std::vector<pid_t> descendants;
  if (!process.poll()) descendants = process::descendants(process.pid());
  for (auto it = descendants.rbegin(); it != descendants.rend(); ++it) {
    if (::kill(*it, sig) != 0) {
      mcp_link_log().log(logging::kDebug,
                         fmt::format("Unable to {} an MCP child process.", signal_name),
                         std::strerror(errno));
    }
  }
  if (process.poll()) {
    mcp_link_log().log(logging::kDebug, fmt::format("Unable to {} an MCP subprocess.", signal_name),
                       "the process has already ended");
    return;
  }
  process.signal_group(sig);
}

aio::Awaitable<bool> MCPLinkManager::Impl::wait_for_process(std::shared_ptr<process::Child> process,
                                                            aio::Duration timeout) {
  if (timeout <= aio::Duration::zero()) co_return false;
  try {
    co_await aio::wait_for(process->wait(), timeout);
  } catch (const std::exception&) {
    co_return false;  // the time-out, or a failure to wait: not known to have exited
  }
  co_return true;
}

aio::Awaitable<void> MCPLinkManager::Impl::force_process_cleanup(
    std::string server_name, std::chrono::steady_clock::time_point deadline) {
  auto tracked = processes.find(server_name);
  if (tracked == processes.end()) co_return;
  std::shared_ptr<process::Child> process = tracked->second.child;
  signal_process_tree(*process, "terminate");
  const aio::Duration grace = std::min<aio::Duration>(time_until(deadline), timing.shutdown_grace);
  bool exited = co_await wait_for_process(process, grace);
  if (exited) co_return;
  signal_process_tree(*process, "kill");
  co_await wait_for_process(process, time_until(deadline));
}

void MCPLinkManager::Impl::kill_unclosed_processes() {
  auto snapshot = processes;
  for (auto& [name, tracked] : snapshot) {
    if (!tracked.child->poll()) signal_process_tree(*tracked.child, "kill");
  }
}

}  // namespace vilmep
