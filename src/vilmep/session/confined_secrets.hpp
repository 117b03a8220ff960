// What confined commands (and the project's MCP servers) are kept from: the user's secrets in the
// environment and in the project's repository settings.
//
//   process::Options options{.env_set = confined_environment(settings), .clear_env = true};
//   confinement.replaced_files = redacted_repository_settings(root);
//
// The environment is vilmep's own without the variables that look like secrets
// (process/passed_environment.hpp: names holding KEY, SECRET, TOKEN, PASSWORD, AUTH, SESSION,
// ...; values that are addresses with a password) and without vilmep's own VILMEP_* variables;
// the "keep_env" setting names variables kept anyway. The repository's settings files (.git/config
// and config.worktree, in the project's git folder or the one its .git file names, and the files
// they include from inside the project or that folder) are shown with the credentials in
// addresses and the http.extraHeader values blanked (git/config_redaction.hpp).
#pragma once

#include <filesystem>
#include <vector>

#include "base/process/confinement.hpp"
#include "base/process/passed_environment.hpp"

#include "vilmep/session/confinement.hpp"

namespace vilmep {

process::EnvironmentEntries confined_environment(const ConfinementSettings& settings);

// The repository settings files of the project at `root` that hold something to blank, with
// their blanked content. Blocking: reads files.
std::vector<process::ReplacedFile> redacted_repository_settings(const std::filesystem::path& root);

}  // namespace vilmep
