// The program's own files in a project: its folder `.vilmep` with the index database and the
// checkpoints, and the settings and ignore files it reads at start. A project can hold anything
// (a clone, an archive), so each is used only as a real folder or regular file inside the
// project, reached through no link, never waited on, and read only within a size limit: the same
// guard as the agent's file tools (ProjectFile). `.vilmep` itself must be the user's and not
// writable by others, and its files (and .vilmeprc) have no second hard link.
//
//   std::string text = read_settings_file(root, ".gitignore");   // throws OwnFileError
//   std::optional<fs::path> db = existing_index_database(root);  // none: not made yet
//   make_own_folder(root, ".vilmep/checkpoints");
//   files::UniqueFd dir = open_own_folder(root, ".vilmep/checkpoints", /*create=*/false);
//
// OwnFileError's text is for the user: it names the entry, says what it is, and that vilmep
// does not use it. Blocking: worker threads, or the loop for a look at a few entries.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/files/unique_fd.hpp"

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
// kMaxSettingsFileBytes. The program's own files (.vilmeprc, those in `.vilmep`) must have no
// other hard link. Throws std::system_error when it cannot be opened (ENOENT when it does not
// exist) and OwnFileError naming `path` for anything refused.
std::string read_settings_file(const std::filesystem::path& root,
                               const std::filesystem::path& path);

// Writes the program's own file `relative` (".vilmep/last_goal.md") atomically, making its folder
// as make_own_folder does; the file itself is replaced through no link. Throws OwnFileError as
// make_own_folder does, std::system_error when the write fails.
void write_own_file(const std::filesystem::path& root, std::string_view relative,
                    std::string_view text);

// Makes the program's folder `relative` (".vilmep", ".vilmep/checkpoints") below `root`, with the
// missing folders on the way, following no link. Throws OwnFileError when a name on the way is
// a link or not a folder, or `.vilmep` is another user's or writable by every user.
void make_own_folder(const std::filesystem::path& root, std::string_view relative);

// The program's folder `relative` (".vilmep" or below it) opened for reading, reached from the
// root through no link; with `create` the missing folders are made first (`.vilmep` never
// writable by others). The descriptor is what later creations, copies, renames and removals in
// the folder start from, so that a name swapped for a link meanwhile never leads out. Throws
// OwnFileError as make_own_folder does (also when a name was swapped during the opening),
// std::system_error (ENOENT without `create`).
files::UniqueFd open_own_folder(const std::filesystem::path& root, std::string_view relative,
                                bool create);

// The index database of the project at `root` for a reader: none when it does not exist yet, its
// path when it is a regular file with no other hard link in a real `.vilmep` folder of the user's
// that others cannot write, and its "-wal" and "-shm" files are absent or such files too. Throws
// OwnFileError otherwise.
std::optional<std::filesystem::path> existing_index_database(const std::filesystem::path& root);

// The same for a writer: the `.vilmep` folder is made when missing; the database may not exist.
std::filesystem::path index_database(const std::filesystem::path& root);

// The first reason why the program's own entries of the project cannot be used (OwnFileError's
// text), or none: `.vilmep`, its checkpoints folder, the index database and its companions.
std::optional<std::string> own_files_problem(const std::filesystem::path& root);

}  // namespace vilmep
