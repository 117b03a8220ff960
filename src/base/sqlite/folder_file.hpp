// A database file kept in a folder the caller holds open. SQLite reaches the file, and the
// journal, WAL and shared-memory files it keeps beside it ("<name>-journal", "-wal", "-shm"),
// through that folder's descriptor, never by the folder's path: a folder renamed, or swapped for
// a link, after it was opened changes nothing. Each of those files is used only when it is a
// regular file (a link in its place is refused, not followed) with no other hard link, of this
// process's user and writable by no one else (files::shared_write); SQLite reports any other as
// a file it cannot open.
//
//   sqlite::FolderFile file{std::make_shared<files::UniqueFd>(std::move(folder_fd)),
//                           "index.sqlite", ".app/index.sqlite"};
//   auto conn = co_await sqlite::Connection::open(file);
//
// How: SQLite is given the name "/proc/self/fd/<N>/<name>" on a VFS of our own ("folder"), a
// copy of the standard unix one that takes such a name as it is instead of resolving the link
// that /proc/self/fd/<N> is. The unix VFS's open, access, stat and unlink are replaced, for
// names of that form only, by openat(N, ...) and its kin; so is the open of the shared-memory
// file that the unix VFS makes itself. /proc need not be mounted. Other names keep the standard
// behaviour.
#pragma once

#include <memory>
#include <string>

#include "base/files/unique_fd.hpp"

namespace sqlite {

struct FolderFile {
  // The open folder (O_DIRECTORY). Every connection to the file keeps it open.
  std::shared_ptr<const files::UniqueFd> folder;
  // The file's name in the folder: one name, no "/".
  std::string name;
  // How messages name the file (".app/index.sqlite").
  std::string shown;
};

// The name SQLite opens for `file` on folder_vfs().
std::string folder_filename(const FolderFile& file);

// The VFS that reaches folder files through their descriptor, registered (and the unix VFS's
// calls replaced for folder names) on the first call.
const char* folder_vfs();

}  // namespace sqlite
