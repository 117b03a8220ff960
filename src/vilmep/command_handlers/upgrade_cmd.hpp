// /upgrade: asks the configured package installer (VILMEP_INSTALLER) to upgrade the installed
// program and tells the user whether that worked; the running program is not replaced.
//
//   background_task(command_handlers::upgrade_cmd(context), "upgrade");   // from the dispatcher
//
// Without an installer that manages the program it prints a yellow notice and touches nothing.
// Otherwise the input box is disabled behind "Upgrading Vilmep" while "<installer> upgrade
// vilmep" runs (an argument list, never a shell; at most 300 s), and enabled again on every
// path, cancellation included. Every outcome is reported to the user; only cancellation and a
// missing terminal application reach the caller.
#pragma once

#include "base/aio/awaitable.hpp"

#include "vilmep/command_handlers/command_context.hpp"

namespace vilmep::command_handlers {

aio::Awaitable<void> upgrade_cmd(CommandContext context);

}  // namespace vilmep::command_handlers
