// The command reference that /help shows: the "Command Reference" section of the service's
// published README, cut into one entry per documented slash command.
//
//   auto entries = co_await readme_reader();   // also stored in the session's command_ref
//   entries["/goal"]                            // the Markdown under "### /goal", trimmed
//
// Started once as a background task by the terminal application. A README that cannot be
// fetched, or that has no such section, leaves command_ref as it was (a warning is logged); a
// section without commands stores an empty map. Keys keep the heading's spelling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"

#include "vilmep/session/session_store.hpp"

namespace vilmep {

using CommandReference = decltype(SessionStore::command_ref);

aio::Awaitable<CommandReference> readme_reader();

// The entries of the document's command reference; nullopt when it has no such section.
std::optional<CommandReference> parse_command_reference(std::string_view document);

// The service's README (the address of readme_url()); nullopt when it cannot be fetched (an
// error status, a failed or timed-out request), which is logged as a warning.
aio::Awaitable<std::optional<std::string>> download_readme();

}  // namespace vilmep
