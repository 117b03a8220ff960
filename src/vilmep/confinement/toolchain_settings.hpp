// The user's settings files of the common toolchains and version managers as a confined command
// sees them: each read in its own format and shown as a copy that holds only the keys a command
// may see, every value's addresses without credentials (user parts, queries, a path that holds a
// token: text::without_url_secrets) and a proxy's without its login however it is written, so
// that the toolchain behaves as in the user's shell without its tokens. A file that cannot be
// read in its format is not shown at all (and hidden where a read folder would show it).
//
//   cargo     ~/.cargo/config.toml, config (and $CARGO_HOME's): TOML; never a registry's token,
//             a credential provider, an inline table's token or a proxy's login; of [env] only
//             a build's settings (is_build_setting_name: compilers, flags, library folders)
//   go        the env file `go env -w` writes ($GOENV, else $XDG_CONFIG_HOME/go/env or
//             ~/.config/go/env): GOFLAGS, GOPRIVATE and the like; never GOPROXY (a token may
//             stand in its path)
//   mise      ~/.config/mise/config.toml: the tools and their versions, settings, aliases
//   asdf      ~/.tool-versions and ~/.asdfrc
//   poetry    ~/.config/pypoetry/config.toml: virtualenvs, installer, repositories' addresses
//   pip       ~/.config/pip/pip.conf, ~/.pip/pip.conf: indexes and install options
//   npm       ~/.npmrc: registries and install options, never an "//host/:_authToken" line
//
// The folders these tools keep their programs and environments in (mise's installs, poetry's
// virtualenvs) are read as toolchain folders (confined_folders.hpp).
//
//   const ToolchainSettings found = toolchain_settings(home);
//   c.replaced_files += found.shown; c.hidden += found.hidden;
//
// Blocking: reads a few small files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/confinement.hpp"

namespace vilmep {

enum class SettingsFormat { kCargo, kGoEnv, kMise, kToolVersions, kAsdfrc, kPoetry, kPip, kNpmrc };

// The copy of the settings file `text` of the format a confined command may see; none when it
// cannot be read in that format.
std::optional<std::string> shown_toolchain_settings(std::string_view text, SettingsFormat format);

struct ToolchainSettings {
  // The copies, each at the path a confined command reads the file at (a cargo home's at the
  // file's real path, the others below the home folder as HOME names it).
  std::vector<process::ReplacedFile> shown;
  // The real paths of files in a folder a confined command reads that could not be read in
  // their format.
  std::vector<std::string> hidden;
};

// The settings files of the user whose home folder is `home` (as HOME names it), found where the
// environment says they lie.
ToolchainSettings toolchain_settings(const std::filesystem::path& home);

// The version managers' settings files (mise's, asdf's) of the user whose home folder is `home`
// that exist but that a command confined as `confinement` is not shown (they could not be read in
// their format), as they lie.
std::vector<std::filesystem::path> withheld_version_settings(
    const std::filesystem::path& home, const process::Confinement& confinement);

}  // namespace vilmep
