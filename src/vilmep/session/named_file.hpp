// Files the user names by path in a command or an option (a goal file, a goals file, a chat
// transcript): where such a path may lead, and how the file is read.
//
//   fs::path file = resolve_inside_project("notes.md", VILMEP_DIR, root);  // or throws
//   std::string bytes = read_named_file(file);
//
// Only a regular file is read: it is opened without waiting on what is not one (a named pipe
// with no writer, a device), which is refused. A path inside the session's project (as
// resolve_inside_project answers it) is opened from the project root through no link, so a
// folder on the way swapped for a link since it was named never leads out. A name too long for the
// system is said so in our words, and every error names the path shortened, so a pasted
// 5,000-character name never floods the screen. Blocking: worker threads only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "vilmep/session/project_file.hpp"

namespace vilmep {

// Whether `path_text` is absolute on this host ("/...") or by the Windows rules: a drive letter
// or a UNC server and share, followed by a separator ("C:\x", "C:/x", "\\server\share\x").
bool is_absolute_path(std::string_view path_text);

// `path_text` below `root`/`base` (`base` relative to the root, "" for the root itself), made
// absolute with symbolic links resolved. Throws std::invalid_argument "absolute paths are not
// permitted" or "the path must remain within the project root" (judged by whole components,
// the root resolved the same way), and the name-too-long error of read_named_file.
std::filesystem::path resolve_inside_project(std::string_view path_text,
                                             const std::filesystem::path& base,
                                             const std::filesystem::path& root);

// The file at `path` as a ProjectFile of the session's project when `path` is absolute and lies
// below the project root resolved (the form resolve_inside_project answers); none otherwise, also
// before the session exists.
std::optional<ProjectFile> inside_project(const std::filesystem::path& path);

// The whole content of the regular file at `path`. Throws std::system_error naming the
// shortened path when it cannot be opened or read (EISDIR for a folder), std::runtime_error
// "<path> is not a regular file" for anything else that is no regular file, and
// std::runtime_error "the name is too long (<n> characters): <path>" for ENAMETOOLONG, and
// files::FileTooLargeError for a file over `max_bytes` (nothing past the limit is read). With
// `pipes`, a pipe (a named pipe, the "<(...)" of a shell) is read too: its writer awaited, then
// what it writes up to its end, at most `max_bytes`; a stop requested through `stop` ends that
// wait with PipeReadStopped.
inline constexpr std::size_t kMaxNamedFileBytes = 64 * 1024 * 1024;
std::string read_named_file(const std::filesystem::path& path,
                            std::size_t max_bytes = kMaxNamedFileBytes, bool pipes = false,
                            std::stop_token stop = {});

// A pipe's read given up on a stop request before its writer ended.
class PipeReadStopped : public std::runtime_error {
 public:
  explicit PipeReadStopped(const std::string& name)
      : std::runtime_error("stopped waiting for the pipe " + name) {}
};

// `name` when it has at most 200 code points; else its first 120 and last 60 joined by "…";
// quoted and escaped as text::quote_unprintable_name shows names that would not show as they are
// (line breaks, escape sequences, invisible characters), since every caller shows it.
std::string shortened_name(std::string_view name);

}  // namespace vilmep
