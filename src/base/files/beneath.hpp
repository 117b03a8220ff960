// Opening, creating and removing files below a folder so that the kernel, not an earlier check,
// keeps every step inside it: a folder swapped for a symbolic link between a check and the use
// never leads out.
//
//   files::UniqueFd root(::open(root_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
//   files::UniqueFd fd = files::open_beneath(root.get(), "src/main.cpp", O_RDONLY);
//   files::UniqueFd folder = files::make_folders_beneath(root.get(), "build/out");
//   files::write_atomic_at(folder.get(), "log.txt", text);
//   files::append_beneath(root.get(), ".cache/run.log", line);
//   files::remove_tree_at(folder.get(), "old");
//
// `relative` is a path of plain names below the folder (as a resolver that already followed the
// links gives it): "." and empty names are skipped, ".." and a leading "/" are refused with
// EXDEV, and a symbolic link met anywhere, the last name included, is refused with ELOOP.
// open_beneath asks the kernel for this at once (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS); where the kernel lacks openat2 it walks the names one openat(O_NOFOLLOW)
// at a time, which open_beneath_by_walk offers on its own. Errors are std::system_error naming
// `relative`. Blocking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/files/unique_fd.hpp"

namespace files {

// open(2) of `relative` below `dir_fd` with `flags` (O_CLOEXEC added) and `mode` (used with
// O_CREAT).
UniqueFd open_beneath(int dir_fd, std::string_view relative, int flags, mode_t mode = 0);

// The same by walking the names, without openat2.
UniqueFd open_beneath_by_walk(int dir_fd, std::string_view relative, int flags, mode_t mode = 0);

// The folder `relative` below `dir_fd`, opened for reading, with every missing folder on the way
// created (mode 0777 less the umask). "" and "." give the folder itself.
UniqueFd make_folders_beneath(int dir_fd, std::string_view relative);

// Appends `data` to the file `relative` below `dir_fd`, creating it (mode 0666 less the umask).
// Not atomic, not synced.
void append_beneath(int dir_fd, std::string_view relative, std::string_view data);

// The first symbolic link on the way to `relative` below `dir_fd`, the last name included: the
// names up to it ("docs/Changes"), what it holds ("process/changes.rst") and whether it is the
// last name, to say why a use was refused with ELOOP. None when no name on the way is a link or
// one cannot be examined.
struct LinkBeneath {
  std::string link;
  std::string target;
  bool last = false;
};
std::optional<LinkBeneath> first_link_beneath(int dir_fd, std::string_view relative);

// Removes the entry `name` of the folder `dir_fd`: a folder with everything below it, anything
// else (a symbolic link included) by itself. Each folder is opened from its parent without
// following a link, so a folder swapped for a link meanwhile leads nowhere: the link is removed,
// never what it points to. A missing entry is no error.
void remove_tree_at(int dir_fd, const std::string& name);

}  // namespace files
