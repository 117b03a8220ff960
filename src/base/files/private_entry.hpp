// The rule a program's own folders and files are held to: only its user can change them. An
// entry another user owns, or that its group or every user may write, could have been filled or
// swapped by someone else, so what it holds is not the program's.
//
//   struct stat st;  ::fstat(fd, &st);
//   if (std::optional<std::string> why = files::shared_write(st)) refuse(name + " " + *why);
#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>

namespace files {

// Why the entry `st` describes is open to others: "belongs to another user (uid 1001)", "can be
// written by its group (mode 0775)", "can be written by every user (mode 0777)"; none when it
// belongs to this process's effective user and only that user may write it. Symbolic links are
// never judged here (their mode means nothing): callers refuse them first.
std::optional<std::string> shared_write(const struct stat& st);

// The same as a yes or no.
inline bool is_private(const struct stat& st) {
  return !shared_write(st).has_value();
}

}  // namespace files
