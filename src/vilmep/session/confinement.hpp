// Confinement of the commands that run without a person approving them at that moment: the
// user's settings for it, what a confined command of a project sees, and whether confinement
// works on this machine (checked once, by running a confined `true`).
//
//   const ConfinementSettings settings = confinement_settings(get_state().user_settings);
//   if (check_confinement(settings).state == ConfinementState::kReady)
//     options.confinement = project_confinement(root, settings);
//
// A confined command reads the project, the system's folders and the toolchain folders found
// from PATH, the usual places in the home folder and the setting; it writes the project except
// its .git, .vilmep and .vilmeprc, the folders the setting names, and a private /tmp and home
// folder. Files under /etc that
// others may not read are hidden; the repository's settings show no credentials
// (confined_secrets.hpp). Its private folders and the processes it may hold are bounded. The
// bubblewrap program is the one the setting names by absolute path, else the one found among the
// programs vilmep trusts (program_table.hpp). Blocking: these examine the file system; call them
// off the event loop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/confinement.hpp"

namespace vilmep {

// The "confinement" member of the user settings file:
//   "confinement": {"enabled": false, "bwrap": "/opt/bin/bwrap", "read_folders": ["~/sdk"],
//                   "write_folders": ["~/.cache/pip"], "keep_env": ["NPM_TOKEN"]}
// Only `false` turns confinement off; any other value keeps it on. Folders are absolute or start
// with "~/"; others are left out. keep_env names environment variables confined commands keep
// although they look like secrets (confined_secrets.hpp).
struct ConfinementSettings {
  bool enabled = true;
  // The "bwrap" setting as written ("~/" expanded); none: not set.
  std::optional<std::string> program;
  std::vector<std::string> read_folders;
  std::vector<std::string> write_folders;
  std::vector<std::string> keep_env;
};
ConfinementSettings confinement_settings(const json::Json& user_settings);

// The bubblewrap program to start, or why there is none: the "bwrap" setting when it is an
// absolute path to a program vilmep trusts, else without the setting the "bwrap" found among
// the programs vilmep trusts.
struct BubblewrapProgram {
  std::string path;
  std::string problem;  // "" when `path` is set
};
BubblewrapProgram bubblewrap_program(const ConfinementSettings& settings);

enum class ConfinementState { kReady, kUnavailable, kOff };

struct ConfinementCheck {
  ConfinementState state = ConfinementState::kUnavailable;
  std::string reason;  // why it is unavailable
};

// Whether confined commands can run: kOff when the settings turn confinement off, kUnavailable
// when there is no bubblewrap program to start, else a confined `true` (in a new folder of the
// temporary folder) decides, once per program for the process.
ConfinementCheck check_confinement(const ConfinementSettings& settings);

// What a confined command started in the project `root` sees.
process::Confinement project_confinement(const std::filesystem::path& root,
                                         const ConfinementSettings& settings);

// The folders a confined command of the project at `root` may write that outlive it (what
// process::writable_folders finds in project_confinement's answer), without examining the file
// system as project_confinement does.
std::vector<std::string> confined_writable_folders(const std::filesystem::path& root,
                                                   const ConfinementSettings& settings);

// The start screen's lines when confined commands cannot run; "" when they can or are off.
std::string confinement_notice(const ConfinementCheck& check);

}  // namespace vilmep
