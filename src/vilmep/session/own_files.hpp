// The program's own files in a project: its folder `.vilmep` with the index database and the
// checkpoints, and the settings and ignore files it reads at start. A project can hold anything
// (a clone, an archive), so each is used only as a real folder or regular file inside the
// project, reached through no link, never waited on, and read only within a size limit: the same
// guard as the agent's file tools (ProjectFile). `.vilmep` and every folder and file vilmep uses
// in it must be the user's and writable by no one else (files::shared_write), its files (and
// .vilmeprc) have no second hard link, and all of them are reached from the descriptor of the
// `.vilmep` folder that was checked, never by its path again: a folder swapped for a link or for
// another folder after the check changes nothing.
//
//   std::string text = read_settings_file(root, ".gitignore");   // throws OwnFileError
//   std::optional<sqlite::FolderFile> db = existing_index_database(root);  // none: not made yet
//   make_own_folder(root, ".vilmep/checkpoints");
//   files::UniqueFd dir = open_own_folder(root, ".vilmep/checkpoints", /*create=*/false);
//
// OwnFileError's text is for the user: it names the entry, says what it is, and that vilmep
// does not use it. Blocking: worker threads, or the loop for a look at a few entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "base/files/locked_rewrite.hpp"
#include "base/files/unique_fd.hpp"
#include "base/sqlite/folder_file.hpp"

namespace vilmep {

// The largest settings or ignore file read (.vilmeprc, .gitignore, .vilmep/mcp.json,
// ~/.vilmep.json): 4 MiB.
inline constexpr std::size_t kMaxSettingsFileBytes = 4 * 1024 * 1024;

// One of the program's own entries cannot be used: a link, a named pipe, a folder where a file
// belongs, a file over its limit.
class OwnFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The content of a settings or ignore file: a relative `path` is read below `root` through
// ProjectFile (a link that leads out is refused), an absolute one (a file the user named) as it
// is; in both cases only a regular file, opened without blocking, of at most
// kMaxSettingsFileBytes. The program's own files must have no other hard link: .vilmeprc, and
// those in `.vilmep`, which are read from the checked folder's descriptor as open_own_file does.
// Throws std::system_error when it cannot be opened (ENOENT when it does not exist) and
// OwnFileError naming `path` for anything refused.
std::string read_settings_file(const std::filesystem::path& root,
                               const std::filesystem::path& path);

// Writes the program's own file `relative` (".vilmep/last_goal.md") atomically, making its folder
// as make_own_folder does: a temporary file in the folder opened then, renamed over the name. An
// existing entry must be a regular file of the user's (a link or a folder there is refused); the
// new file is writable by the user alone. Throws OwnFileError as make_own_folder does,
// std::system_error when the write fails.
void write_own_file(const std::filesystem::path& root, std::string_view relative,
                    std::string_view text);

// Rewrites the program's own file `name` of the project root (".vilmeprc") as
// files::rewrite_locked does, through the root's descriptor: a link there is refused, not
// followed, and so is a file with another hard link (OwnFileError naming it); the file is
// replaced by a temporary file renamed over it, keeping its mode. Throws what rewrite_locked
// throws otherwise.
void rewrite_own_root_file(
    const std::filesystem::path& root, const std::string& name,
    const std::function<std::optional<std::string>(std::optional<std::string>)>& change,
    const files::LockedRewriteOptions& options);

// The program's own regular file `name` of the own folder `folder_fd` (which `shown_folder`
// names, ".vilmep") opened for reading through no link, without blocking: only a regular file
// with one link that is the user's alone. Throws std::system_error (ENOENT when missing) and
// OwnFileError for anything refused.
files::UniqueFd open_own_file(int folder_fd, std::string_view shown_folder,
                              const std::string& name);

// The status of the entry `name` of the own folder `folder_fd` (a link is not followed), none when
// it does not exist. Throws OwnFileError when it is there but not a regular file with one link
// that is the user's alone; `shown` names it.
std::optional<struct stat> check_own_file_at(int folder_fd, const std::string& name,
                                             std::string_view shown);

// Makes the program's folder `relative` (".vilmep", ".vilmep/checkpoints") below `root`, with the
// missing folders on the way, following no link. A `.vilmep` made here gets a `.gitignore`
// holding "*", so that git lists nothing of it. Throws OwnFileError when a name on the way is
// a link or not a folder, or one of the folders from `.vilmep` down is another user's or
// writable by its group or every user.
void make_own_folder(const std::filesystem::path& root, std::string_view relative);

// The program's folder `relative` (".vilmep" or below it) opened for reading, reached from the
// root through no link, one name at a time, each folder checked on its open descriptor; with
// `create` the missing folders are made on the way (mode 0755: never writable by others). The
// descriptor is what later creations, copies, renames and removals in the folder start from, so
// that a name swapped for a link meanwhile never leads out. Throws OwnFileError as
// make_own_folder does (also when a name was swapped during the opening), std::system_error
// (ENOENT without `create`).
files::UniqueFd open_own_folder(const std::filesystem::path& root, std::string_view relative,
                                bool create);

// The index database of the project at `root` for a reader: none when it does not exist yet;
// else the file in the open `.vilmep` folder (SQLite opens it and its companions through that
// descriptor, refusing at the open what is not the user's private regular file), after a check
// that gives the reason: a real `.vilmep` folder that is the user's alone, and the database and
// its "-wal", "-shm" and "-journal" files absent or regular files with one link that are the
// user's alone. Throws OwnFileError otherwise.
std::optional<sqlite::FolderFile> existing_index_database(const std::filesystem::path& root);

// The same for a writer: the `.vilmep` folder is made when missing; the database may not exist.
sqlite::FolderFile index_database(const std::filesystem::path& root);

// Gives an existing `.vilmep` folder that has no `.gitignore` one holding "*" (see
// make_own_folder); nothing when there is no such folder or it is not one vilmep uses.
void keep_own_folder_out_of_git(const std::filesystem::path& root);

// open_own_folder(root, relative, /*create=*/true) for a run that may remove the `.vilmep` it
// made once done (remove_made_own_folder), with the number of this opening among all of this
// process's openings of the program's folder.
struct CountedOwnFolder {
  files::UniqueFd folder;
  std::uint64_t opening = 0;
};
CountedOwnFolder open_own_folder_counted(const std::filesystem::path& root,
                                         std::string_view relative);

// Removes `.vilmep` of the open project root `root_fd`, made by the caller (whose opening was
// `opening`: open_own_folder_counted), which no longer needs it, with its folder `emptied` when
// that is empty, when it then holds nothing but its `.gitignore` and nothing in this process has
// opened the program's folder since; else leaves it as it is. The look and the removal hold the
// lock under which every opening is counted, so that nobody in this process is left holding a
// `.vilmep` that is gone (a command typed at start making the index while the start's trial of
// an overlay ends). Never throws.
void remove_made_own_folder(int root_fd, std::uint64_t opening, std::string_view emptied);

// The first reason why the program's own entries of the project cannot be used (OwnFileError's
// text), or none: `.vilmep`, its checkpoints folder, the index database and its companions.
std::optional<std::string> own_files_problem(const std::filesystem::path& root);

}  // namespace vilmep
