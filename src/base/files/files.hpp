// Whole-file reads, atomic rewrites and the user's paths: the file operations that settings,
// ledgers and seeds share.
//
//   std::string text = files::read_file(path);                 // throws std::system_error
//   files::write_atomic(path, text, {.new_file_mode = 0600});  // temp file, fsync, rename
//   fs::path p = files::expand_vars(files::expand_user("~/x/$NAME"));
//   files::copy_with_metadata(src, dst);                       // bytes, mode bits and times
//
// write_atomic never leaves a half-written file at `path`: the bytes go to a temporary file in
// the same folder, which is synced and renamed over the target. An existing target keeps its
// permission bits; a new one gets `new_file_mode` (less the umask). A symbolic link at `path` is
// followed, so the file it names is replaced and the link stays.
//
// Expansion is our own code (never a shell): `~` and `~user`, then `$NAME` and `${NAME}`;
// references to unset variables stay as written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace files {

// The whole content of a regular file. Throws std::system_error naming the path when it cannot
// be opened or read (a directory included).
std::string read_file(const std::filesystem::path& path);

struct AtomicWriteOptions {
  mode_t new_file_mode = 0666;  // before the umask; used only when the target does not exist
};

// Replaces the file at `path` with `data` (see above). Throws std::system_error on failure, in
// which case the previous content is untouched and no temporary file is left behind.
void write_atomic(const std::filesystem::path& path, std::string_view data,
                  const AtomicWriteOptions& options = {});

// Copies the regular file at `from` (links followed) to `to`, replacing what `to` holds, and
// gives the copy the source's permission bits and its access and modification times. Throws
// std::system_error naming the failing path; a failed copy may leave `to` partly written.
void copy_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to);

// Appends `data` to the file at `path`, creating it (mode 0666 less the umask). Not atomic, not
// synced. Throws std::system_error naming the path.
void append_file(const std::filesystem::path& path, std::string_view data);

// Whether a regular file is at `path`, links followed. A missing path, a missing or non-directory
// parent and a link loop answer false; other failures (a denied search permission) throw
// std::system_error.
bool is_regular_file(const std::filesystem::path& path);

// realpath() that also accepts components that do not exist: `absolute` (an absolute path) with
// every symbolic link met on the way replaced by its target (dangling links included) and "."
// and ".." applied to what has been resolved so far; from the first missing component on, the
// rest is taken as written. Throws std::system_error (ELOOP) after 40 links.
std::filesystem::path real_path(const std::filesystem::path& absolute);

// Whether `path` equals `base` or lies below it, by whole components (a/bc is not below a/b).
// Both should be in the form real_path gives.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);

// The user's home directory: $HOME when set and not empty, else the password database's entry.
// Throws std::runtime_error when neither gives one.
std::filesystem::path home_directory();

// A leading "~" (alone or before "/") becomes the home directory, "~name" that user's home
// directory; an unknown user leaves the text unchanged.
std::string expand_user(std::string_view path);

// "$NAME" (letters, digits, underscores) and "${NAME}" become the variable's value when it is
// set; other references stay as written. Replacements are not scanned again.
std::string expand_vars(std::string_view path);

}  // namespace files
