// Confinement of the commands that run without a person approving them at that moment: the
// user's settings for it, what a confined command of a project sees, and whether confinement
// works on this machine (checked once, by running a confined `true`).
//
//   const ConfinementSettings settings = confinement_settings(get_state().user_settings);
//   if (check_confinement(settings).state == ConfinementState::kReady)
//     options.confinement = project_confinement(root, settings);
//
// A confined command reads the project, the system's folders, the toolchain folders found from
// PATH, the usual places in the home folder, an activated virtualenv or conda environment, the
// workspace or repository that holds the project, and the folders the setting names, each judged
// by its real path (confined_folders.hpp). It writes the project (through an overlay that
// shell_runs adds, so that what it wrote is applied afterwards, never straight: write_report.hpp),
// the folders the setting names, a private /tmp (TMPDIR) and a home of its own for the project
// that lasts between runs (confined_home.hpp); a member of a Cargo workspace builds into that home
// (CARGO_TARGET_DIR), since the workspace's build folder is only read. The project's .vilmep
// folder, files under /etc that others may not read, cargo's credentials, the user's settings
// file and every other name in the project of vilmep's and git's own files (protected_names.hpp;
// by mount, protected_mounts.hpp) are hidden; the repository's settings show no credentials
// (confined_secrets.hpp). Its network is the setting's: none by default. Its private folders and
// the processes it may hold are bounded. The bubblewrap program is the one the setting names by
// absolute path, else the one found among the programs vilmep trusts (program_table.hpp). Blocking:
// these examine the file system; call them off the event loop.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/process/confinement.hpp"

#include "vilmep/confinement/confined_folders.hpp"
#include "vilmep/confinement/protected_files.hpp"
#include "vilmep/write_record/command_overlay.hpp"

namespace vilmep {

// The members of the "confinement" group of the user settings file (~/.vilmep.json) that let a
// confined command reach more: what to name when a command failed for want of what they give.
inline constexpr std::string_view kEnabledSetting = "enabled";
inline constexpr std::string_view kReadFoldersSetting = "read_folders";
inline constexpr std::string_view kWriteFoldersSetting = "write_folders";
inline constexpr std::string_view kNetworkSetting = "network";

// The system's folders a confined command reads: programs, libraries, their settings.
inline constexpr std::string_view kSystemFolders[] = {
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt", "/nix"};

// What network the project's configured commands (tests, lint, build, format) and its confined
// MCP servers reach; the commands the model runs reach none whatever the setting.
enum class NetworkSetting {
  kNone,      // "none": a loopback of their own
  kLoopback,  // "loopback": the TCP ports the host listens on at its loopback
  kAll,       // "all": the outside network through a relay, never this machine's own services
  // "all+loopback": both, for the project's configured commands; its MCP servers get "all"'s
  kAllAndLoopback,
};

// The members of the "confinement" group that bound what waits in memory, and its default.
inline constexpr std::string_view kOverlayMemorySetting = "overlay_memory_mb";
inline constexpr std::uint64_t kDefaultOverlayMemory = std::uint64_t{2048} << 20;

// The "confinement" member of the user settings file:
//   "confinement": {"enabled": false, "bwrap": "/opt/bin/bwrap", "read_folders": ["~/sdk"],
//                   "write_folders": ["~/.cache/pip"], "network": "loopback",
//                   "keep_env": ["NPM_TOKEN"], "overlay_memory_mb": 4096}
// Only `false` turns confinement off; any other value keeps it on. Folders are absolute or start
// with "~/"; others are left out. A "network" other than "none", "loopback", "all" or
// "all+loopback" is none, and
// said. keep_env names further environment variables the project's own confined commands and
// MCP servers get (confined_secrets.hpp). overlay_memory_mb, a whole number of MiB from 64
// (mebibytes.hpp), bounds what a command's writes may take in memory (command_overlay.hpp);
// another value keeps the default (named where the settings file is read).
struct ConfinementSettings {
  bool enabled = true;
  // The "bwrap" setting as written ("~/" expanded); none: not set.
  std::optional<std::string> program;
  std::vector<std::string> read_folders;
  std::vector<std::string> write_folders;
  std::vector<std::string> keep_env;
  NetworkSetting network = NetworkSetting::kNone;
  std::string network_problem;  // why the "network" value was not used; "" when it was
  // The most that what one command writes may take while it waits in memory to be applied, where
  // its overlay's folders cannot lie in the project ("overlay_memory_mb").
  std::uint64_t overlay_memory_bytes = kDefaultOverlayMemory;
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
  // The bubblewrap program that was tried; "" when none was found.
  std::string program;
};

// Whether confined commands can run: kOff when the settings turn confinement off, kUnavailable
// when there is no bubblewrap program to start, else a confined `true` (in a new folder of the
// temporary folder) decides, once per program for the process. Whether an overlay can be mounted
// over a project is the project's own question (command_overlay.hpp).
ConfinementCheck check_confinement(const ConfinementSettings& settings);

// check_confinement for the commands of the project at `root`: kUnavailable too where vilmep's or
// git's own files may have names in the project that could not all be found, so that none can be
// hidden from them (protected_names.hpp): then they ask before they run, as where no confinement
// can be had. Looks through the project when such a file has more than one name.
ConfinementCheck check_project_confinement(const std::filesystem::path& root,
                                           const ConfinementSettings& settings);
// The same with the project's protected_files(root), found by the caller.
ConfinementCheck check_project_confinement(const std::filesystem::path& root,
                                           const ConfinementSettings& settings,
                                           const std::vector<ProtectedFile>& own_files);

// What a confined command of a project sees, and what was judged and left out: for the start
// screen, and for saying why a command failed confined.
struct ConfinementView {
  // What the command is started with: read_folders, write_folders, work_folder and network say
  // what it reaches.
  process::Confinement confinement;
  // Its home of its own as it lies on disk (shown at the home folder's path); "" when the
  // project itself shows the home folder or the home is private to each command.
  std::string own_home;
  std::string home_problem;  // why the home is private to each command; "" otherwise
  std::vector<LeftOutFolder> left_out;
  // How the command sees the project through its overlays (command_overlay.hpp): the layers in
  // memory, what is read-only to it, or why none can be had over it (`overlay_problem`, "" when
  // one can). Without one the project is read-only to it: a confined command never writes the
  // project but through an overlay.
  OverlayPlan overlay_plan;
  std::string overlay_problem;
  // vilmep's and git's own files for the project (protected_files.hpp): their other names in the
  // project are hidden, and what the command wrote there is never applied.
  std::vector<ProtectedFile> own_files;
  // Why other names of them may be left in sight (protected_names.hpp); "" when all were found.
  std::string protected_problem;
};

// What a confined command started in the project `root` sees, with the project's configured
// commands' network. Makes the project's own home (and the mount points it needs) first.
ConfinementView confinement_view(const std::filesystem::path& root,
                                 const ConfinementSettings& settings);
// The same with the project's protected_files(root), found by the caller.
ConfinementView confinement_view(const std::filesystem::path& root,
                                 const ConfinementSettings& settings,
                                 std::vector<ProtectedFile> own_files);

// Makes the project of a command confined as `confinement` says read-only to it (a step that
// only reads): no overlay, nothing of the project written.
void keep_project_read_only(process::Confinement& confinement);

// confinement_view(root, settings).confinement, without trying an overlay in the project (for a
// command that needs none: an MCP server).
process::Confinement project_confinement(const std::filesystem::path& root,
                                         const ConfinementSettings& settings);
process::Confinement project_confinement(const std::filesystem::path& root,
                                         const ConfinementSettings& settings,
                                         std::vector<ProtectedFile> own_files);

// The folders a confined command of the project at `root` may write that outlive it: the
// project, the write folders of the setting and the folder of every project's own home
// (confined_home.hpp), without composing what a command sees as project_confinement does.
std::vector<std::string> confined_writable_folders(const std::filesystem::path& root,
                                                   const ConfinementSettings& settings);

// The start screen's lines when confined commands cannot run; "" when they can or are off.
std::string confinement_notice(const ConfinementCheck& check);

// `path` for the screen: "~/..." below the home folder, escaped when it is not plain.
std::string shown_path(const std::string& path);

// The start screen's lines when confined commands run: what they read and write, their network
// and how to change it, and what was left out.
std::string confinement_summary(const ConfinementView& view, const ConfinementSettings& settings);

}  // namespace vilmep
