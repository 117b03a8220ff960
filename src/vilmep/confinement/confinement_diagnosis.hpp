// Why a confined command failed when the cause is the confinement, not the project's code: its
// output shows it reached for what a confined command does not get, and the user's settings
// could let it in. Five forms are told, each judged from what the command was started with,
// never guessed from the words alone:
//   - a program the shell did not find ("not found", "command not found") that this process
//     finds on the user's PATH in a folder the command does not see (a PATH folder left out, such
//     as the home folder itself: "read_folders" for a folder of programs of its own);
//   - a write refused as "Read-only file system" to a path outside the project that the command
//     may not write ("write_folders" for a folder; a file is named as a file, with what makes
//     the write unneeded: `cargo generate-lockfile` once for a workspace's Cargo.lock; a
//     registry's folder, whose contents the user's own tools later build and run, is never
//     offered: its fetch is named, `cargo fetch` or `go mod download` in the user's shell);
//   - "No such file or directory" for a path outside the project that exists here but that the
//     command does not see ("read_folders");
//   - a refused connection or an unreachable network while the command had no network, or a name
//     that could not be resolved or a network out of reach while it reached only this machine's
//     ports ("network"), in the forms of C's resolver, Go, Node, Rust, cargo, Python and curl,
//     in any case.
//   - a version manager's shim that found no version (asdf's, mise's) while the user's settings
//     that set one are withheld (toolchain_settings.hpp): the project's own file sets it.
// Apart from these, memory_bound_cause tells a command whose writes filled the memory that holds
// them (its overlay's layers in memory), which the "overlay_memory_mb" setting bounds.
// Every form the output shows is named, so that a failure that needs two settings names both.
// A path inside a hidden one (a secret) is never named: no setting lets it in.
//
//   if (std::optional<std::string> cause = withheld_cause(output, confinement, root))
//     cout("The tests failed confined: " + *cause + ".");
//
// Blocking: examines the file system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/process/confinement.hpp"

namespace vilmep {

// What the failed command's `output` shows it lacked under `confinement`, and the setting that
// gives it, as a clause ("it reached for ~/.config/app.toml, which ..."); none when the output
// shows none of the forms above. `cwd` is where the command ran (bare program names are looked
// up from there). Shown paths are escaped.
std::optional<std::string> withheld_cause(std::string_view output,
                                          const process::Confinement& confinement,
                                          const std::filesystem::path& cwd);

// A confined command that found no room (its `output` says "No space left on device", or ENOSPC)
// where its layers in memory were filled (`memory_filled`, CommandOverlay::memory_filled): the
// bound of what its writes take in memory (`bound_bytes`, the "overlay_memory_mb" setting) is
// why, said as a clause as withheld_cause says its causes; none otherwise.
std::optional<std::string> memory_bound_cause(std::string_view output, bool memory_filled,
                                              std::uint64_t bound_bytes);

}  // namespace vilmep
