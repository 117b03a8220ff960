// Test-command discovery: a tool-using agent looks at the project (folder tree with summaries,
// list_folder, fetch_file_digests, view_file, restricted_shell probes) and names the one shell
// command that runs its tests, or "NONE".
//
//   std::optional<std::string> command = co_await test_command_finder();
//   if (command && !command->empty()) co_await test_repair(*command);
//
// The answer is model output that will be run, so it is cleaned and gated before it is returned:
// white space, code fences and enclosing back-ticks are removed and only the first line that
// holds text is kept; exactly "NONE" (any case) means no command. A command then needs the same
// consent as the unrestricted shell tool (yolo, a grant for this goal, the command policy, or the
// user's approval; refused without asking in a full-auto goal and in an unattended run without
// yolo); a refused command is logged and answered as no command. An empty answer stays "".
// Nothing is saved and nothing printed but the approval prompt. Errors of the tree, the model
// request (an empty result list included) and the terminal application propagate; cancellation
// passes through. Loop thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"

namespace vilmep {

aio::Awaitable<std::optional<std::string>> test_command_finder();

// The agent's prompt: the fixed instructions followed by the project's folder tree.
aio::Awaitable<std::string> build_test_discovery_prompt();

// The command an answer names: trimmed, code fences and enclosing back-ticks removed, the first
// line holding text; nullopt when that is "NONE" in any case.
std::optional<std::string> clean_test_command(std::string_view answer);

}  // namespace vilmep
