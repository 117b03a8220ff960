#include "vilmep/mcp/mcp_link.hpp"

#include <cmath>

#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/mcp/mcp_link_internal.hpp"

namespace vilmep {

logging::Logger& mcp_link_log() {
  return logging::get_logger("vilmep.mcp_link");
}

MCPServerError server_error(const std::string& server_name, const char* tail) {
  // A name that would not show as it is (a line feed, a control or bidirectional character)
  // takes the place of the quotes in its escaped, quoted form.
  const std::string shown = text::quote_unprintable_name(server_name);
  if (shown == server_name) return MCPServerError("MCP server '" + server_name + tail);
  return MCPServerError("MCP server " + shown + std::string(tail).substr(1));
}

std::string repr_name(const std::string& server_name) {
  return text::py_repr(server_name);
}

MCPLinkManager::MCPLinkManager() : MCPLinkManager(Timing{}) {}
MCPLinkManager::MCPLinkManager(Timing timing) : impl_(std::make_shared<Impl>(timing)) {}
MCPLinkManager::~MCPLinkManager() = default;

bool MCPLinkManager::is_open() const noexcept {
  return !impl_->closed;
}

MCPLinkManager::Impl::Impl(Timing t)
    : timing(t), listing_pool(std::make_shared<mcp::ListingPool>(t.listing)) {}

void MCPLinkManager::set_stdio_launch(const std::string& server_name, StdioLaunch launch) {
  impl_->launches.insert_or_assign(server_name, std::move(launch));
}

aio::Awaitable<std::shared_ptr<SafeSession>> MCPLinkManager::get_session(
    std::string server_name, std::optional<Json> definition) {
  return Impl::get_session(impl_, std::move(server_name), std::move(definition));
}

std::string MCPLinkManager::get_server_status(const std::string& server_name) const {
  return impl_->get_server_status(server_name);
}

std::set<std::string> MCPLinkManager::unconfined_servers() const {
  std::set<std::string> names;
  for (const auto& [name, tracked] : impl_->processes) {
    if (!tracked.confined) names.insert(name);
  }
  for (const auto& [name, entry] : impl_->sessions) {
    if (impl_->processes.contains(name)) continue;
    const auto launch = impl_->launches.find(name);
    if (launch == impl_->launches.end() || !launch->second.confinement) names.insert(name);
  }
  return names;
}

aio::Awaitable<bool> MCPLinkManager::close_server(std::string server_name) {
  // The coroutine holds the state for as long as it runs.
  return [](std::shared_ptr<Impl> self, std::string name) -> aio::Awaitable<bool> {
    const bool ended = co_await self->close_server(std::move(name));
    co_return ended;
  }(impl_, std::move(server_name));
}

aio::Awaitable<void> MCPLinkManager::aclose(std::optional<Seconds> timeout) {
  return [](std::shared_ptr<Impl> self, std::optional<Seconds> t) -> aio::Awaitable<void> {
    co_await self->aclose(t);
  }(impl_, timeout);
}

std::chrono::milliseconds MCPLinkManager::backoff_seconds(int attempt) {
  return backoff_seconds(attempt, Timing{});
}

std::chrono::milliseconds MCPLinkManager::backoff_seconds(int attempt, const Timing& timing) {
  const Seconds delay = timing.initial_backoff * std::pow(2.0, attempt);
  if (timing.max_backoff < delay) return timing.max_backoff;
  return std::chrono::duration_cast<std::chrono::milliseconds>(delay);
}

const Json& MCPLinkManager::server_definition(const std::string& server_name,
                                              const std::optional<Json>& definition) {
  if (!definition) throw server_error(server_name, tail::kNotConfigured);
  const Json& d = *definition;
  if (d.is_object()) {
    auto type = d.find("type");
    if (type != d.end() && *type == "stdio") {
      auto command = d.find("command");
      if (command != d.end() && command->is_string()) return d;
    }
    if (type != d.end() && *type == "http") {
      auto url = d.find("url");
      auto headers = d.find("headers");
      bool headers_ok = headers == d.end() || headers->is_object();
      if (headers_ok && headers != d.end()) {
        for (const auto& [name, value] : headers->items())
          headers_ok = headers_ok && value.is_string();
      }
      if (url != d.end() && url->is_string() && headers_ok) return d;
    }
  }
  throw server_error(server_name, tail::kBadDefinition);
}

aio::Lock* MCPLinkManager::Impl::find_lock(const std::string& server_name) {
  auto it = locks.find(server_name);
  return it == locks.end() ? nullptr : it->second.get();
}

aio::Lock& MCPLinkManager::Impl::lock_for(const std::string& server_name) {
  auto [it, added] = locks.try_emplace(server_name);
  if (added) {
    it->second = std::make_unique<aio::Lock>();
    lock_order.push_back(server_name);
  }
  return *it->second;
}

void MCPLinkManager::Impl::remove_if_current(const std::string& server_name,
                                             const SessionEntry* entry) {
  auto it = sessions.find(server_name);
  if (it != sessions.end() && it->second.get() == entry) sessions.erase(it);
}

std::shared_ptr<SessionEntry> MCPLinkManager::Impl::take_entry(const std::string& server_name) {
  auto it = sessions.find(server_name);
  if (it == sessions.end()) return nullptr;
  std::shared_ptr<SessionEntry> entry = std::move(it->second);
  sessions.erase(it);
  return entry;
}

aio::Awaitable<std::shared_ptr<SafeSession>> MCPLinkManager::Impl::get_session(
    std::shared_ptr<Impl> self, std::string server_name, std::optional<Json> definition) {
  if (self->closed) throw server_error(server_name, tail::kManagerClosed);
  aio::Lock& lock = self->lock_for(server_name);
  std::shared_ptr<SessionEntry> entry;
  {
    auto held = co_await lock.acquire();
    if (self->closed) throw server_error(server_name, tail::kManagerClosed);
    auto it = self->sessions.find(server_name);
    if (it != self->sessions.end() && it->second->task.done()) {
      self->sessions.erase(it);
      it = self->sessions.end();
    }
    if (it == self->sessions.end()) {
      const Json& checked = server_definition(server_name, definition);
      entry = self->start_server(server_name, checked);
      self->sessions[server_name] = entry;
    } else {
      entry = it->second;
    }
    ++entry->waiters;
  }
  co_return co_await self->await_session(server_name, entry, lock);
}

aio::Awaitable<std::shared_ptr<SafeSession>> MCPLinkManager::Impl::await_session(
    const std::string& server_name, std::shared_ptr<SessionEntry> entry, aio::Lock& lock) {
  bool cancelled = false;
  std::shared_ptr<SafeSession> session;
  std::exception_ptr failure;
  try {
    // A waiter that is cancelled leaves the shared result untouched.
    session = co_await entry->ready;
    entry->session = session;
    if (entry->task.done()) throw server_error(server_name, tail::kDisconnected);
  } catch (...) {
    failure = std::current_exception();
    cancelled = aio::is_cancelled(failure);
  }
  bool server_failed = failure && !cancelled && aio::holds<MCPServerError>(failure);
  std::exception_ptr cleanup_failure;
  try {
    if (server_failed) {
      auto held = co_await lock.acquire();
      remove_if_current(server_name, entry.get());
    }
  } catch (...) {
    cleanup_failure = std::current_exception();
  }
  try {
    co_await release_waiter(server_name, entry, lock, cancelled);
  } catch (...) {
    cleanup_failure = std::current_exception();
  }
  if (cleanup_failure) std::rethrow_exception(cleanup_failure);
  if (failure) std::rethrow_exception(failure);
  co_return session;
}

aio::Awaitable<void> MCPLinkManager::Impl::release_waiter(const std::string& server_name,
                                                          std::shared_ptr<SessionEntry> entry,
                                                          aio::Lock& lock, bool cancelled) {
  bool abandoned = false;
  {
    auto held = co_await lock.acquire();
    --entry->waiters;
    abandoned = cancelled && entry->waiters == 0 && !entry->ready.done();
    if (abandoned) {
      remove_if_current(server_name, entry.get());
      entry->task.cancel();
    }
  }
  if (abandoned)
    co_await stop_entry(shared_from_this(), server_name, entry, timing.shutdown_timeout);
}

std::string MCPLinkManager::Impl::get_server_status(const std::string& server_name) const {
  auto it = sessions.find(server_name);
  if (it == sessions.end()) return "not connected";
  const SessionEntry& entry = *it->second;
  if (entry.task.done()) return "disconnected";
  if (!entry.ready.done()) return "connecting";
  try {
    entry.ready.result();
    return "connected";
  } catch (const MCPServerError&) {
    return "disconnected";
  }
}

void MCPLinkManager::Impl::report_failure(const Ready& ready, const MCPServerError& error) {
  if (!ready.done()) ready.set_exception(std::make_exception_ptr(error));
}

void MCPLinkManager::Impl::consume_task_result(const aio::AnyTask& task) {
  if (task.cancelled() || !task.error()) return;
  try {
    std::rethrow_exception(task.error());
  } catch (...) {
    aio::rethrow_if_cancelled();
    mcp_link_log().log(logging::kDebug, "MCP owner task ended with a cleanup error.",
                       logging::Logger::current_exception_text());
  }
}

}  // namespace vilmep
