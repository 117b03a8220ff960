// The home folder of its own that a project's confined commands get: one per project, kept
// between runs under the user's cache folder ($XDG_CACHE_HOME when it is absolute, else
// ~/.cache), at vilmep/homes/<folder name>-<digest of the project's path>. It is shown at the
// home folder's path, so that toolchain caches (go, pip, cargo, npm) last from one command to the
// next, and it holds a .gitconfig with the user's git name and e-mail only, so that a test that
// commits works. The user's real home folder is never shown. It keeps caches, not code: before
// every command everything but the toolchains' caches (.cache, .npm, .cargo, go, .m2, .gradle,
// .yarn, .pnpm-store) is removed from it, and below those their settings and programs
// (~/.cargo/config.toml and bin, ~/go/bin, ~/.m2/settings.xml, ~/.gradle/init.d, ...), so that
// what one command left there (~/.config/git/config with a core.fsmonitor, a .pth under
// ~/.local, ~/.npmrc, ~/.bashrc) never runs in a later one.
//
//   fs::path home = prepare_confined_home(real_root, identity);   // made, checked, identity
//   make_mount_points(home, {{".cargo", MountPointKind::kFolder}});
//
// Nor does a command leave its own version of what it found in those caches, which a later
// command (the next goal's, after the user reverted this one) would load unchecked, such as a
// module of Go's cache it rewrote: KeptCaches looks at them before the command, and after it
// removes each file the command rewrote, replaced, changed the mode of or removed, with the
// topmost read-only folder that held it (a module of Go's cache goes whole), so that the
// toolchain fetches or builds it again. What it added (a download) stays.
//
//   KeptCaches before = KeptCaches::look(own_home);
//   ...the command runs...
//   std::vector<std::string> removed = before.undo_changes();
//
// A confined command may leave anything in its home: it is never followed out of it. The folders
// vilmep/homes/<name> are reached through no link, must be the user's and writable by the user
// alone, and are made with mode 0700. Blocking.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/git/git.hpp"

#include "vilmep/write_record/project_stats.hpp"

namespace vilmep {

// The folder the own home of the project whose real path is `real_root` lies in, whether it
// exists or not; none without a home folder.
std::optional<std::filesystem::path> confined_home_path(const std::filesystem::path& real_root);

// The own home of the project whose real path is `real_root`, made when missing, holding only
// its caches and a .gitconfig with `identity` (none when both its texts are empty). Throws
// OwnFileError when a folder of vilmep/homes/<name> is a link, another user's or writable by
// others; std::system_error when a folder cannot be made or the .gitconfig cannot be written.
std::filesystem::path prepare_confined_home(const std::filesystem::path& real_root,
                                            const git::Identity& identity);

// What the own home held before a confined command, by each entry's status (nothing is read).
class KeptCaches {
 public:
  static constexpr std::size_t kMaxEntries = 1'000'000;

  // Never throws: a home that cannot be looked at counts as one past the bound.
  static KeptCaches look(const std::filesystem::path& home, std::size_t max_entries = kMaxEntries);

  // After the command: removes what it changed of what the home held before (see the top of this
  // file) and answers those paths, relative to the home, in path order. Where the look before or
  // after could not record every entry (past the bound, a folder it cannot read), nothing can be
  // told apart: the home's caches are removed whole. Never throws (a failure is logged).
  std::vector<std::string> undo_changes() const;

 private:
  std::filesystem::path home_;
  std::size_t max_entries_ = kMaxEntries;
  std::shared_ptr<const ProjectStats> before_;
};

enum class MountPointKind { kFolder, kFile, kLink };

// A place below the own home that a mount covers: a folder or a file is mounted there, or a link
// is made there.
struct MountPoint {
  std::string relative;  // plain names below the home folder
  MountPointKind kind;
  std::string link_target;  // kLink only
};

// Makes each mount point below `home` fit its mount, so that what a confined command left there
// never breaks the next one's start: each name on the way becomes a folder, and the last has the
// mount's kind (a missing folder or file is made; a link with another target, or an entry of
// another kind, is removed with what it holds). Links are never followed. Throws
// std::system_error.
void make_mount_points(const std::filesystem::path& home, const std::vector<MountPoint>& points);

}  // namespace vilmep
