// Whether a command the model proposes starts git in a repository whose settings a file inside
// the work tree can choose (an include.path to a tracked file, for one). Such settings can make
// even a reading subcommand start programs (fsmonitor, textconv, a pager), and the model's file
// tools can write that file, so there git commands go to the user instead of passing the policy.
//
//   if (auto refusal = co_await git_settings_refusal(command, root)) ...  // needs approval
//
// Loop thread; git runs on a worker thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"

namespace vilmep::ai::tools {

// Whether a simple command of `command` names git as a word: the program itself or an operand
// of one that starts others. A line that cannot be read counts as naming it.
bool names_git(std::string_view command);

// None when `command` names no git, when `root` is in no repository, or when no setting of the
// repository comes from a file inside its work tree; otherwise the refusal, which names that
// file. A repository whose settings git cannot read is refused too.
aio::Awaitable<std::optional<std::string>> git_settings_refusal(std::string command,
                                                                std::filesystem::path root);

}  // namespace vilmep::ai::tools
