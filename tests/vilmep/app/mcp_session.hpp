// One session of the program as far as its MCP component goes: a new link manager that starts
// servers again after 10 ms, a component of its own (its discovery wait long enough never to end
// a test's wait), `body`, then the close, which runs whatever `body` threw.
//
//   run_mcp_session(app, store, [](AppMcp& mcp) -> aio::Awaitable<void> {
//     mcp.start_configuration_load();
//     co_await mcp.ensure_mcp_bridge_ready();
//   });
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "base/aio/aio.hpp"

#include "vilmep/app/terminal_app_mcp.hpp"
#include "vilmep/mcp/mcp_link.hpp"
#include "vilmep/session/session_store.hpp"

namespace vilmep::testing {

inline void run_mcp_session(TerminalAppInterface& app, SessionStore& store,
                            std::function<aio::Awaitable<void>(AppMcp&)> body) {
  aio::run([](TerminalAppInterface& app, SessionStore& store,
              std::function<aio::Awaitable<void>(AppMcp&)> body) -> aio::Awaitable<void> {
    MCPLinkManager::Timing timing;
    timing.initial_backoff = std::chrono::milliseconds(10);
    timing.max_backoff = std::chrono::milliseconds(10);
    store.mcp_link_manager = std::make_shared<MCPLinkManager>(timing);
    store.mcp_settings_loaded = false;
    store.tasks.current_mcp_settings_task = aio::Task<>();
    AppMcp mcp(app, store);
    mcp.set_discovery_wait(std::chrono::minutes(10));
    std::exception_ptr failure;
    try {
      co_await body(mcp);
    } catch (...) {
      failure = std::current_exception();
    }
    co_await mcp.aclose(std::nullopt);
    if (failure) std::rethrow_exception(failure);
  }(app, store, std::move(body)));
}

// The start-up load, as a session's body begins.
inline aio::Awaitable<void> load_mcp(AppMcp& mcp) {
  mcp.start_configuration_load();
  co_await mcp.ensure_mcp_bridge_ready();
}

}  // namespace vilmep::testing
