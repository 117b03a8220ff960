// The question asked before a command that should run confined runs unconfined, because
// confinement cannot be set up here: nobody is asked in a full-auto goal or an unattended run
// (the command is refused), a command the user granted for this goal runs while the goals wrote
// nothing since the user last looked, and otherwise the terminal shows the command, names what
// the goals wrote since, and asks.
//
//   if (std::optional<std::string> refusal = co_await ask_to_run_unconfined(command, why))
//     return refused(*refusal);
//
// Loop thread only. Cancellation (the reset key while the question is open) passes through.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"

#include "vilmep/write_record/unlooked_writes.hpp"

namespace vilmep {

// The note the approval prompts show: what the user approves runs without confinement.
inline constexpr std::string_view kUnconfinedNote =
    "If allowed, it runs unconfined: with your own permissions, it can read and write every file "
    "you can and reach the network.";

// How the refusal begins; what follows says why.
inline constexpr std::string_view kNotRunPrefix = "The command was not run: ";

// Whether the session runs a goal given on the command line, with nobody to ask.
bool is_unattended_run();

// None when the user allows `command` to run unconfined (now, or by a grant for this goal while
// the goals wrote nothing since the user last looked), else why it does not run. `unavailable`
// says why confinement cannot be set up. The question names what the goals wrote since the user
// last looked (unlooked_writes.hpp).
aio::Awaitable<std::optional<std::string>> ask_to_run_unconfined(std::string command,
                                                                 std::string unavailable);

// What the goals wrote since the user last looked, in the session's project; the status of each
// file is taken on a worker thread.
aio::Awaitable<UnlookedWrites> unlooked_writes_now();

}  // namespace vilmep
