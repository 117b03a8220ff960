// The walls of a confined command that writes the project directly, where no overlay can be
// mounted over it at all (overlay.hpp says where one can): what it must not change is read-only to
// it, and what it must not make is taken back after it.
//
// Before the command: every repository's folder in the project (a `.git` at any depth, found by a
// bounded walk that enters none of them), the files git reads its settings from that lie in the
// project, and vilmep's settings file are bound read-only over the project, and each is noted by
// what it is (device and inode); the program's own folder is made where the project has none
// yet, so that the confinement hides it. After it: a `.git` at any depth, a `.vilmeprc` or a
// settings file of git's that is none of those noted (made by the command, or put in the place of
// one it moved away with its folder) is moved to `.vilmep/kept/<run>/taken-back/<path>` (on
// another file system, renamed beside itself so that git no longer takes it for its own) and
// named; the user's own, wherever the command moved them with their folders, stay. What such a
// command replaces or removes is not kept, and a file the user saves while it runs may be
// overwritten by it: its answer says so.
//
//   DirectWrites guard = DirectWrites::before(root, confinement, settings_files);
//   ... the command runs ...
//   std::string lines = guard.after();   // the answer's lines, never ""
//
// Blocking (the project is walked): worker threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/process/confinement.hpp"

namespace vilmep {

// What every answer of a command that wrote the project directly says.
inline constexpr std::string_view kDirectNote =
    "This command wrote the project directly (no overlay can be mounted over it): what it "
    "replaced or removed is not kept, and a file saved by someone else while it ran may have been "
    "overwritten.";

class DirectWrites {
 public:
  // Looks at the project `root` before a command confined as `confinement` says runs there, and
  // makes what it must not change read-only to it. `settings_files`: the files (relative to the
  // root) git reads its settings from. Never throws (what cannot be looked at is logged; where the
  // walk stops early, the repositories it did not reach are not made read-only, and after()
  // names that).
  static DirectWrites before(const std::filesystem::path& root, process::Confinement& confinement,
                             const std::vector<std::string>& settings_files);

  // Takes back what the command made that it must not have; answers the lines for its answer:
  // kDirectNote, and what was taken back and where it is kept. Never throws.
  std::string after() const;

 private:
  std::filesystem::path root_;
  // The repositories' folders, vilmep's settings file and git's settings files that existed
  // before the command (by device and inode), and the paths of the settings files that did not.
  std::set<std::pair<std::uint64_t, std::uint64_t>> existing_;
  std::vector<std::string> settings_files_;
  // Why the walk before the command stopped early; "" when it did not.
  std::string cut_;
};

// The paths (relative to the open folder `root_fd`) of the entries named `.git` below it, at any
// depth, none entered; the program's own folder is left out. `cut` says why the walk stopped
// early, "" when it did not.
std::vector<std::string> repository_folders_below(int root_fd, std::string& cut);

}  // namespace vilmep
