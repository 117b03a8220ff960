// Running the application on the process's terminal: the program's interactive mode.
//
//   SessionStore store;
//   init_state(store);
//   return run_terminal_app(store);   // the exit status
//
// The terminal is restored however the run ends: a normal exit, an error at start-up or while
// running (printed on standard error, status 1), or a signal. SIGTERM and SIGHUP end the run as
// ctrl+q does (the running tool, tests and commit are stopped with their processes), and the
// status is then 128 plus the signal's number; a terminal that closes ends it as SIGHUP does,
// whether its input ends first or the signal comes first. Exit is bounded: the shutdown has
// its own deadlines, and when the event loop still cannot finish (a blocking call that goes on in
// a worker thread) the process ends a few seconds later anyway.
#pragma once

#include <chrono>
#include <functional>

#include "base/aio/awaitable.hpp"

#include "vilmep/session/session_store.hpp"

namespace vilmep {

// How long the event loop's own shutdown may take once the application has unmounted.
inline constexpr std::chrono::milliseconds kLoopShutdownBound = std::chrono::seconds(3);

int run_terminal_app(SessionStore& store,
                     std::function<aio::Awaitable<void>()> headless_goal_runner = {});

}  // namespace vilmep
