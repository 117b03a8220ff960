// Whole-file reads, atomic rewrites and the user's paths: the file operations that settings,
// ledgers and seeds share.
//
//   std::string text = files::read_file(path);                 // throws std::system_error
//   std::optional<std::string> small = files::read_file_at_most(path, 1 << 20);  // none: larger
//   files::write_atomic(path, text, {.new_file_mode = 0600});  // temp file, fsync, rename
//   fs::path p = files::expand_vars(files::expand_user("~/x/$NAME"));
//   files::copy_with_metadata(src, dst);                       // bytes, mode bits and times
//
// write_atomic never leaves a half-written file at `path`: the bytes go to a temporary file
// ".NAME.tmp.<pid>.<8 hex digits>" in the same folder, which is synced and renamed over the
// target. An existing target keeps its permission bits; a new one gets `new_file_mode` (less the
// umask); `mode`, when set, holds for both. A symbolic link at `path` is followed, a chain of them
// too, also when the file it ends at does not exist yet: that file is written (created, as open()
// with O_CREAT would) and the links stay. Callers that keep writes inside a folder check `path`
// with real_path first, which resolves links the same way. A writer killed mid-write leaves its
// temporary file behind; the next write of the same NAME removes such files once their writer's
// process is gone.
//
// Expansion is our own code (never a shell): `~` and `~user`, then `$NAME` and `${NAME}`;
// references to unset variables stay as written.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/files/unique_fd.hpp"

namespace files {

// An entry that is not a regular file where one is wanted (a named pipe, a device, a socket):
// "<path> is a named pipe, not a regular file".
class NotRegularFileError : public std::runtime_error {
 public:
  NotRegularFileError(const std::filesystem::path& path, mode_t mode);
  // What the entry is, in words ("a named pipe").
  std::string_view kind() const noexcept { return kind_; }

 private:
  std::string_view kind_;
};

// A file larger than its reader's limit: "<path> is larger than <limit> bytes".
class FileTooLargeError : public std::runtime_error {
 public:
  FileTooLargeError(const std::filesystem::path& path, std::uintmax_t limit);
  std::uintmax_t limit() const noexcept { return limit_; }

 private:
  std::uintmax_t limit_;
};

// What an entry of this type is, in words: "a regular file", "a folder", "a symbolic link",
// "a named pipe", "a device", "a socket".
std::string_view file_type_name(mode_t mode);

// Checks that the open `fd` is a regular file and answers its size at this moment. Throws
// std::system_error EISDIR for a folder, NotRegularFileError for any other entry, and, with
// `max_bytes`, FileTooLargeError for a file larger than that. Errors name `path`.
std::uintmax_t regular_file_size(int fd, const std::filesystem::path& path,
                                 std::optional<std::uintmax_t> max_bytes = std::nullopt);

// Writes the content of the regular file `in` (from its start, as big as it is when the write
// begins) over the regular file `out` from its start, cuts `out` to that size only once the new
// content is whole, gives it `in`'s permission bits and times and syncs it: `out` keeps its inode,
// so whoever holds it open sees the new content. Not atomic: a failure or a kill midway leaves
// part of each version in `out` (keep a whole copy first). Throws std::system_error naming `from`
// or `to`.
void write_over(int in, int out, const std::filesystem::path& from,
                const std::filesystem::path& to);

// The content of the open regular file `fd` (read from where it stands) when it holds at most
// `max_bytes`: checked by regular_file_size before anything is read, and by reading at most one
// byte past the limit, so a file that grows meanwhile is not followed. Throws as
// regular_file_size does, FileTooLargeError included.
std::string read_regular_file(int fd, const std::filesystem::path& path, std::size_t max_bytes);
// The same for `path` (links followed), opened without waiting on what is not a regular file (a
// named pipe with no writer, a device).
std::string read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The whole content of a regular file. Throws std::system_error naming the path when it cannot
// be opened or read (a directory included).
std::string read_file(const std::filesystem::path& path);

// The content of a regular file that holds at most `max_bytes` bytes; none when it holds more,
// found without reading more than one byte past the limit. Throws as read_file does.
std::optional<std::string> read_file_at_most(const std::filesystem::path& path,
                                             std::size_t max_bytes);
// The same for the open file `fd`, read from where it stands; errors name `path`.
std::optional<std::string> read_file_at_most(int fd, const std::filesystem::path& path,
                                             std::size_t max_bytes);

// The rest of the open file `fd` (a regular file), errors naming `path`.
std::string read_file(int fd, const std::filesystem::path& path);

struct AtomicWriteOptions {
  mode_t new_file_mode = 0666;  // before the umask; used only when the target does not exist
  // When set, the file ends with exactly these permission bits, whatever mode it had (for files
  // that hold secrets); new_file_mode is then unused.
  std::optional<mode_t> mode;
  // When set, the file ends with these access and modification times (as futimens takes them).
  std::optional<std::array<struct timespec, 2>> times;
  // When false, nothing that stands at the name (a link included) is replaced, not even one that
  // appears while the file is written: the write fails with EEXIST (write_atomic_at only).
  bool replace = true;
};

// Replaces the file at `path` with `data` (see above). Throws std::system_error on failure, in
// which case the previous content is untouched and no temporary file is left behind.
void write_atomic(const std::filesystem::path& path, std::string_view data,
                  const AtomicWriteOptions& options = {});

// write_atomic of the entry `name` of the open folder `dir_fd`, which follows no link: a
// symbolic link at `name` is refused (ELOOP), as the caller resolved links before opening the
// folder. Errors name `name`.
void write_atomic_at(int dir_fd, const std::string& name, std::string_view data,
                     const AtomicWriteOptions& options = {});

// Copies the regular file at `from` (links followed) to `to`, replacing what `to` holds, and
// gives the copy the source's permission bits and its access and modification times. Throws
// std::system_error naming the failing path; a failed copy may leave `to` partly written.
void copy_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to);
// The same between open files: `in` is read from where it stands, `out` is written and closed;
// `from` and `to` name them in errors. Only the bytes that `in` held when the copy began are
// copied: a file that grows meanwhile is not followed. With `max_bytes`, a source that is not a
// regular file (NotRegularFileError), or holds more than that at the start or at the end of the
// copy (FileTooLargeError), is refused, in the first two cases before anything is written. The
// holes of a sparse regular file stay holes where `out` is a regular file empty from where it
// stands.
void copy_with_metadata(int in, UniqueFd out, const std::filesystem::path& from,
                        const std::filesystem::path& to,
                        std::optional<std::uintmax_t> max_bytes = std::nullopt);

// Appends `data` to the file at `path`, creating it (mode 0666 less the umask). Not atomic, not
// synced. Throws std::system_error naming the path.
void append_file(const std::filesystem::path& path, std::string_view data);

// Whether a regular file is at `path`, links followed. A missing path, a missing or non-directory
// parent and a link loop answer false; other failures (a denied search permission) throw
// std::system_error.
bool is_regular_file(const std::filesystem::path& path);

// realpath() that also accepts names that do not exist: the contained resolver every file tool
// relies on. `absolute` is read from left to right against what has been resolved so far:
//   - each name is examined (lstat), also after a missing one, so that a link met once ".."
//     has come back to an existing folder is still followed; a symbolic link is replaced by its
//     target (a dangling link too: a file created through it lands where it points);
//   - "." and empty names are dropped; ".." removes the last name of the resolved prefix (which
//     holds no link), never a name as written, so "link/.." is the link's target's parent;
//   - a name that does not exist (ENOENT, ENOTDIR) is kept as written.
// The result is absolute and lexically normal, and none of its existing components is a link
// at the time of the call; so when is_within(real_path(p), real_path(root)) holds, opening or
// creating the result reaches a file below `root`. Callers use the result, never `p` as written
// (the kernel reads "missing/.." as an error). The answer holds as of the call only: a tree
// changed afterwards (a folder swapped for a link) is not covered.
// Throws std::system_error with ELOOP after 40 links and with the error of any name that cannot
// be examined (EACCES, ENAMETOOLONG: never taken as a plain name), std::invalid_argument for a
// relative path or an embedded NUL.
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
