// The reset key: stops whatever the user started and hands the prompt back.
//
//   co_await abort_process();   // from the key handler, awaited to the end
//
// In chat mode only the chat ends. In every other mode the reset cancels a prompt a workflow is
// waiting on, then the goal, goals-file and application tasks (a pending /login's sign-in
// included) one after the other, giving each at most one second to finish its clean-up, and
// returns to command mode when something was cancelled or the input was not ready for a command.
//
// Threads: loop thread only. Keeps no state between calls.
#pragma once

#include <chrono>

#include "base/aio/awaitable.hpp"

namespace vilmep {

// How long the reset waits for one cancelled task.
inline constexpr std::chrono::milliseconds kResetCleanupBound = std::chrono::seconds(1);

aio::Awaitable<void> abort_process();

}  // namespace vilmep
