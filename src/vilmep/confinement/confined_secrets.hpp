// What confined commands (and the project's MCP servers) are kept from: the user's secrets in the
// environment and in the project's repository settings.
//
//   process::Options options{.env_set = confined_environment(settings), .clear_env = true};
//   confinement.replaced_files = redacted_repository_settings(root);
//
// The environment is a fixed list of vilmep's own variables (process/passed_environment.hpp:
// PATH, HOME, LANG, LC_*, TERM, TZ, the toolchains' folders, ...) and, for the project's own
// commands and MCP servers but never the model's commands, those the "keep_env" setting names and
// the build's and the network's variables of the list (GOPROXY, CPPFLAGS, ...); a
// value that looks like a key is left out even then, and the start screen names it once
// (withheld_variables_notice). The git settings files a confined command reads (.git/config and
// config.worktree, in the project's git folder, the one its .git file names or that of the
// repository that holds it, every submodule's modules/<name>/config and linked work tree's
// config.worktree there, the system's, and the files any of git's settings include from the
// folders it reads) are shown rebuilt from the keys a command may see, their addresses without
// credentials (git/config_redaction.hpp); the legacy remote files keep only their addresses,
// without credentials; and a credential store or cookie file a setting names that lies there is
// shown empty. Which files those are is
// protected_files.hpp's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/process/confinement.hpp"
#include "base/process/passed_environment.hpp"

#include "vilmep/confinement/confinement.hpp"
#include "vilmep/confinement/protected_files.hpp"

namespace vilmep {

// Who a confined environment is for: the model's own commands never get keep_env.
enum class EnvironmentFor { kProject, kModel };

process::EnvironmentEntries confined_environment(const ConfinementSettings& settings,
                                                 EnvironmentFor who = EnvironmentFor::kProject);

// The start screen's line naming the variables the list or keep_env passes whose values were
// left out because they look like keys; "" when none was.
std::string withheld_variables_notice(const ConfinementSettings& settings);

// The repository settings files of the project at `root` that show differently, with what they
// show: of the git settings files and credential stores among `files`
// (protected_files.hpp), those a confined command reads, in the project, its repository's
// folders or the `read_folders` it is shown (the repository that holds a project in one of its
// folders, the system's settings). Blocking: reads files.
std::vector<process::ReplacedFile> redacted_repository_settings(
    const std::filesystem::path& root, const std::vector<ProtectedFile>& files,
    const std::vector<std::string>& read_folders = {});
// The same, with the project's files found first.
std::vector<process::ReplacedFile> redacted_repository_settings(const std::filesystem::path& root);

}  // namespace vilmep
