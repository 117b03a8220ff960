// The walls of a confined command that writes the project directly, where no overlay can be
// mounted over it at all (overlay.hpp says where one can): what it must not change is read-only to
// it, and what it must not make is taken back after it.
//
// Before the command: every repository's folder in the project (a `.git` at any depth, found by a
// bounded walk that enters none of them), the files git reads its settings from that lie in the
// project, git's folder where a `.git` file at the root names one in the project, and vilmep's
// settings file are bound read-only over the project, and each is noted by what it is (device and
// inode), as are the folders on the way to each settings file (left writable); the program's own
// folder is made where the project has none yet, so that the confinement hides it. Where the walk
// stops early (too many entries, too long, a folder it cannot read, too many repositories),
// cut() says so: the repositories it did not reach would be writable, so the command does not
// run confined without a person's yes. After it: a `.git` at any depth, a `.vilmeprc` or a
// settings file of git's that is none of those noted (made by the command, or put in the place of
// one it moved away with its folder), and a link or file put on the way to a settings file, is
// moved to `.vilmep/kept/<run>/taken-back/<path>` (on another file system, renamed beside itself
// so that git no longer takes it for its own) and named; the user's own, wherever the command
// moved them with their folders, stay. After a walk cut early, a `.git` is taken back only where
// it was made after the command began (its birth time), as one it did not reach may be the
// user's. What cannot be taken back is named, to be removed by hand. What such a command replaces
// or removes is not kept, and a file the user saves while it runs may be overwritten by it: its
// answer says so.
//
//   DirectWrites guard = DirectWrites::before(root, confinement, protected_files(root));
//   if (!guard.cut().empty()) ... ask first ...
//   ... the command runs ...
//   std::string lines = guard.after();   // the answer's lines, never ""
//
// Blocking (the project is walked): worker threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/process/confinement.hpp"

#include "vilmep/confinement/protected_files.hpp"

namespace vilmep {

// What every answer of a command that wrote the project directly says.
inline constexpr std::string_view kDirectNote =
    "This command wrote the project directly (no overlay can be mounted over it): what it "
    "replaced or removed is not kept, and a file saved by someone else while it ran may have been "
    "overwritten.";

// How far the walk for repositories' folders goes before it stops early.
struct RepositoryWalkBounds {
  std::size_t max_entries = 2'000'000;
  std::chrono::milliseconds max_time{10'000};
  // Each one found is bound read-only: a mount of the command's each.
  std::size_t max_found = 1000;
};

class DirectWrites {
 public:
  // Looks at the project `root` before a command confined as `confinement` says runs there, and
  // makes what it must not change read-only to it. `own_files`: vilmep's and git's own files for
  // the project (protected_files.hpp), of which the git settings files that lie in the project
  // are kept. Never throws (what cannot be looked at is logged; where the walk stops early,
  // cut() says why).
  static DirectWrites before(const std::filesystem::path& root, process::Confinement& confinement,
                             const std::vector<ProtectedFile>& own_files,
                             const RepositoryWalkBounds& bounds = {});

  // Why the walk before the command stopped early, so that repositories it did not reach are
  // writable to the command; "" when it did not.
  const std::string& cut() const noexcept { return cut_; }

  // Takes back what the command made that it must not have; answers the lines for its answer:
  // kDirectNote, what was taken back and where it is kept, and what could not be. Never throws.
  std::string after() const;

 private:
  std::filesystem::path root_;
  // An entry as made: its device and inode, its kind and when it was made (where the file system
  // keeps that), so that an inode number given again to a new entry is not taken for the old one.
  struct Made {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    unsigned kind = 0;
    std::int64_t birth_ns = -1;
    auto operator<=>(const Made&) const = default;
  };
  static std::optional<Made> made_entry(int root_fd, const std::string& relative);

  // The repositories' folders, vilmep's settings file, git's settings files and the folders on
  // the way to them that existed before the command.
  std::set<Made> existing_;
  std::vector<std::string> settings_files_;
  std::vector<std::string> ways_;  // the folders on the way to them, relative to the root
  RepositoryWalkBounds bounds_;
  std::string cut_;
  // When the command could begin, on the clock file times are set by.
  std::int64_t start_ns_ = 0;
};

}  // namespace vilmep
