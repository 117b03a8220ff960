// What the file-changing agent tools share: reading a project file as text, rewriting it
// atomically, and binding the model's arguments.
//
//   file_edit::check_arguments(args, "save_file", {"filepath", "contents"});
//   std::string before = read_project_text(ProjectFile::locate(path));   // LF line endings
//   write_project_text(file, after);                                     // temp file + rename
//
// Texts are read whole as strict UTF-8 with CR LF and lone CR turned into LF; an edit of an
// existing file is written back with the file's own line ends (text/line_ends.hpp: a CR LF file
// stays CR LF, lines the edit made take the file's most common end). The edit tools change files
// of at most kMaxEditFileBytes: a larger file, or an edit whose result would be larger, is refused
// before anything is read or built. Blocking: worker threads only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/files/unique_fd.hpp"
#include "base/json/json.hpp"

#include "vilmep/session/project_file.hpp"

namespace vilmep::ai::tools::file_edit {

// The largest file, in bytes, that the edit tools read or write: 5 MiB, the cap of a fetched page.
inline constexpr std::size_t kMaxEditFileBytes = 5 * 1024 * 1024;

// The text of a file's `bytes` as read_project_text gives it (strict UTF-8, LF line endings).
// Throws std::runtime_error ("'utf-8' codec can't decode byte 0xff in position 3: invalid UTF-8")
// when they are not UTF-8.
std::string project_text(std::string_view bytes);

// The whole project file as text, reached below the project root (ProjectFile::read): a regular
// file (opened without blocking) of at most kMaxEditFileBytes, else files::NotRegularFileError or
// files::FileTooLargeError. Throws std::system_error when it cannot be read and what project_text
// throws.
std::string read_project_text(const ProjectFile& file);
// The same for `file` opened as `fd` (open_for_edit), at most kMaxEditFileBytes: a larger file
// (one that grew) is files::FileTooLargeError.
std::string read_project_text(const files::UniqueFd& fd, const ProjectFile& file);

// Replaces the file's content with `text` through a temporary file and a rename; an existing
// file keeps its mode. An existing file this process may not write is refused (std::system_error,
// "Permission denied") as an in-place write would be. On failure the old file is untouched.
// Throws std::invalid_argument when `text` is not valid UTF-8. The file and any missing folder
// on the way are made below the project root (ProjectFile::write_atomic).
void write_project_text(const ProjectFile& file, std::string_view text);

// An entry that the edit tools leave alone because it is not a regular file (a named pipe, a
// device, a socket, a folder): "'<path>' is a named pipe, not a regular file; the edit tools
// change only regular files. No changes made."
class NotEditableError : public std::runtime_error {
 public:
  NotEditableError(std::string_view filepath, std::string_view kind);
};

// The file to edit, opened for reading without blocking; none when nothing is there. Throws
// NotEditableError for an entry that is not a regular file, and what ProjectFile throws.
std::optional<files::UniqueFd> open_for_edit(const ProjectFile& file);

// The answer of an edit refused for its size: the file is larger than kMaxEditFileBytes, or
// (`result` true) the edit would make it larger. Names the limit.
std::string too_large_answer(std::string_view filepath, bool result);

// The answer of an edit refused as a lost update (checkpoints/file_versions.hpp
// read_needed_before_write): the file changed since the goal last read or wrote it, or someone
// else made it during the goal; the model is told to read it again.
std::string changed_since_read_answer(std::string_view filepath);

// What an edit makes of the old content: the text to answer, and the new content to write
// first (none: nothing is written).
struct EditOutcome {
  std::string answer;
  std::optional<std::string> new_content;
};

// The course that patch_file and pattern_substitute share, with `tool` their name in log lines:
// resolves `filepath`, refuses a protected path (write_guard.hpp) and a file the readers see
// only as confined commands do or not at all (secret_view.hpp), answers "Error: " and
// NotEditableError's text for what is not a regular file, refuses a file larger than
// kMaxEditFileBytes with too_large_answer, refuses a lost update with changed_since_read_answer
// (nothing recorded), enters the path into the checkpoint (a checkpoint that
// cannot be taken stops the edit), answers "Error: File not found at '...'" when nothing is there,
// reads the file, lets `edit` decide, writes and records the change when `edit` gave new content
// (with the file's line ends; a result over kMaxEditFileBytes is refused with too_large_answer).
// Each answer is logged at INFO as
// "[TOOL] <tool> : <answer>". Any error becomes "An error occurred during <failure_label> in
// '<filepath>': <error>", logged at ERROR.
std::string run_file_edit(const json::Json& arguments, std::string_view tool,
                          std::string_view failure_label,
                          const std::function<EditOutcome(const std::string& old_content)>& edit);

// Refuses an argument object that lacks one of `required` or holds a name outside `required`
// and `optional`, with std::invalid_argument naming the tool and the argument (the tool loop's
// argument error, raised before the tool does anything).
void check_arguments(const json::Json& arguments, std::string_view tool,
                     std::initializer_list<std::string_view> required,
                     std::initializer_list<std::string_view> optional = {});

// The argument `name` as text; throws std::invalid_argument when it is absent or not text.
const std::string& text_argument(const json::Json& arguments, std::string_view name);

// A value in its plain text form, as it is put into messages: text as it is, anything else as
// Python shows it (None, True, 3, 3.5, ['a']); absent gives "None".
std::string plain_text(const json::Json& arguments, std::string_view name);

}  // namespace vilmep::ai::tools::file_edit
