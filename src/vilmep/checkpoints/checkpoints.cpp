// The checkpoint store: path checks, the manifest, and the start-up clean-up.
#include "vilmep/checkpoints/checkpoints.hpp"

#include <cerrno>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>

#include "base/files/beneath.hpp"
#include "base/files/files.hpp"
#include "base/text/pystr.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/checkpoints/checkpoint_paths.hpp"
#include "vilmep/checkpoints/internal/checkpoint_steps.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace fs = std::filesystem;

namespace internal {

logging::Logger& checkpoint_log() {
  return logging::get_logger();
}

// Throws instead of returning a reason; the checks below that turn a bad path into a warning catch
// that themselves.
fs::path resolve_path(const fs::path& path) {
  // System calls read a name only up to its first NUL, so a path holding one would be looked up as
  // a shorter, different path.
  if (path.native().find('\0') != std::string::npos)
    throw std::invalid_argument("embedded null byte");
  return files::real_path(fs::absolute(path));
}

std::string not_within_reason(const fs::path& path, const fs::path& base) {
  return "'" + path.string() + "' is not in the subpath of '" + base.string() + "'";
}

// The fallback depends on the process's current directory at the moment of the call, and
// fs::current_path throws when that directory cannot be determined.
fs::path checkpoint_project_root() {
  fs::path root = get_project_state().project_root;
  return root.empty() ? fs::current_path() : root;
}

fs::path checkpoints_root(const fs::path& project_root) {
  return project_root / VILMEP_DIR / CHECKPOINTS_DIR;
}

files::UniqueFd open_checkpoints_folder(const fs::path& project_root, bool create) {
  return open_own_folder(project_root, std::string(VILMEP_DIR) + "/" + std::string(CHECKPOINTS_DIR),
                         create);
}

files::UniqueFd open_checkpoint_folder(const fs::path& project_root, std::string_view name,
                                       bool create) {
  // The name is opened relative to this descriptor rather than by a full path, so the links
  // refused on the way here are not looked up again. It has to stay open until the return.
  const files::UniqueFd folder = open_checkpoints_folder(project_root, create);
  if (create) return files::make_folders_beneath(folder.get(), name);
  // O_DIRECTORY makes a plain file of that name fail with ENOTDIR.
  return files::open_beneath(folder.get(), name, O_RDONLY | O_DIRECTORY);
}

std::string shown_checkpoint_path(std::string_view id, std::string_view below) {
  std::string shown = std::string(VILMEP_DIR) + "/" + std::string(CHECKPOINTS_DIR) + "/";
  shown += id;
  if (!below.empty()) shown += "/" + std::string(below);
  return shown;
}

bool is_checkpoint_id(std::string_view id) {
  constexpr std::string_view kForm = "dddd-dd-dd_dd.dd.dd.dd";
  if (id.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool digit = id[i] >= '0' && id[i] <= '9';
    // A 'd' in the form stands for one ASCII digit; any other character must match itself. The
    // length test above keeps both indexes in range.
    if (kForm[i] == 'd' ? !digit : id[i] != kForm[i]) return false;
  }
  return true;
}

std::optional<fs::path> checkpoint_directory(const fs::path& project_root, std::string_view id) {
  const fs::path folder = checkpoints_root(project_root);
  // Joining an absolute id would replace the folder altogether. That does no harm here, since the
  // form check comes before dir is used for anything but the warning's text.
  const fs::path dir = folder / id;
  std::string reason;
  if (!is_checkpoint_id(id)) {
    reason = "not a checkpoint id";
  } else {
    try {
      const fs::path resolved_folder = resolve_path(folder);
      const fs::path resolved = resolve_path(dir);
      // Being equal to the folder is refused too: an id that links back to the checkpoints folder
      // would otherwise stand for all checkpoints at once.
      if (!files::is_within(resolved, resolved_folder) || resolved == resolved_folder)
        reason = not_within_reason(resolved, resolved_folder);
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  // An empty reason is the mark of success. The caller gets the path as joined, not the resolved
  // one, which served only for the check.
  if (reason.empty()) return dir;
  checkpoint_log().warning("Skipping unsafe checkpoint path '{}': {}", dir.string(), reason);
  return std::nullopt;
}

std::optional<fs::path> resolved_within(const fs::path& path, const fs::path& base,
                                        std::string_view kind) {
  std::string reason;
  try {
    // Both sides are resolved before they are compared, so a base reached through a link still
    // matches the paths below it.
    const fs::path resolved_base = resolve_path(base);
    const fs::path resolved = resolve_path(path);
    if (files::is_within(resolved, resolved_base)) return resolved;
    reason = not_within_reason(resolved, resolved_base);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  checkpoint_log().warning("Skipping unsafe checkpoint {} '{}': {}", kind, path.string(), reason);
  return std::nullopt;
}

}  // namespace internal

using internal::checkpoint_log;
using internal::not_within_reason;
using internal::resolve_path;

// The returned name is that of the resolved file, so different names for one file yield one
// manifest key. With root /p and docs a link to src, "docs/a.txt" gives "src/a.txt" and
// /p/src/a.txt; were docs a link to /etc, it would be refused.
std::optional<ProjectFilePath> validate_project_filepath(const fs::path& project_root,
                                                         const fs::path& relative_filepath) {
  std::string reason;
  try {
    // Must come before the join below, where an absolute right-hand side would discard the root.
    if (relative_filepath.is_absolute()) {
      reason = "absolute paths are not allowed";
    } else {
      const fs::path root = resolve_path(project_root);
      const fs::path candidate = resolve_path(root / relative_filepath);
      if (!files::is_within(candidate, root)) {
        reason = not_within_reason(candidate, root);
      } else {
        const fs::path relative = candidate.lexically_relative(root);
        // An empty name or "." resolves to the root itself, which lies within the root and so
        // passes the check above.
        if (relative.empty() || relative == ".") {
          reason = "the project root is not a file path";
        } else {
          return ProjectFilePath{relative.generic_string(), candidate};
        }
      }
    }
  } catch (const std::exception& e) {
    reason = e.what();
  }
  checkpoint_log().warning("Skipping unsafe checkpoint path '{}': {}", relative_filepath.string(),
                           reason);
  return std::nullopt;
}

bool _validate_checkpoint_location(const fs::path& checkpoint_path, const fs::path& project_root) {
  return internal::resolved_within(checkpoint_path, project_root, "path").has_value();
}

bool _validate_checkpoint_directory(const fs::path& checkpoint_files_dir,
                                    const fs::path& project_root) {
  if (!_validate_checkpoint_location(checkpoint_files_dir, project_root)) return false;
  std::error_code ec;
  // The error_code overload turns a missing or unreadable directory into false instead of an
  // exception.
  return fs::is_directory(checkpoint_files_dir, ec);
}

std::optional<fs::path> _validate_checkpoint_source(const fs::path& checkpoint_files_dir,
                                                    const fs::path& source_path) {
  return internal::resolved_within(source_path, checkpoint_files_dir, "source");
}

// Keeps the first occurrence of each path in its original order: {b, a, b} becomes {b, a}. Paths
// are compared as strings, so "a" and "./a" both stay.
std::vector<std::string> _unique_filepaths(const std::vector<std::string>& filepaths) {
  std::set<std::string> seen;
  std::vector<std::string> unique;
  for (const std::string& path : filepaths) {
    if (seen.insert(path).second) unique.push_back(path);
  }
  return unique;
}

std::vector<json::Json> _read_manifest_entries(const fs::path& manifest_path) {
  const files::UniqueFd folder(
      ::open(manifest_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened, for whatever reason, reads as an empty manifest, without a log
  // line.
  if (!folder) return {};
  return _read_manifest_entries(folder.get(), manifest_path.filename().string(), manifest_path);
}

// A missing manifest gives no entries silently and other read failures give none after an error
// line, but text that is not UTF-8 throws, so callers must be ready for std::runtime_error.
std::vector<json::Json> _read_manifest_entries(int folder_fd, const std::string& name,
                                               const fs::path& shown) {
  std::string content;
  try {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one. The type is then checked on the
    // descriptor, so the file checked is the file read.
    const files::UniqueFd fd =
        files::open_beneath(folder_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    content = files::read_regular_file(fd.get(), shown, kMaxManifestBytes);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT || e.code().value() == ENOTDIR) return {};
    checkpoint_log().error("Unable to read checkpoint manifest '{}': {}", shown.string(), e.what());
    return {};
  } catch (const files::FileTooLargeError& e) {
    checkpoint_log().error("Unable to read checkpoint manifest '{}': {}", shown.string(), e.what());
    return {};
  }
  const fs::path& manifest_path = shown;
  if (!text::is_valid_utf8(content)) {
    throw std::runtime_error("checkpoint manifest '" + manifest_path.string() +
                             "' is not valid UTF-8");
  }
  std::vector<json::Json> entries;
  // Each line is parsed on its own, so a damaged one, such as a half-written last line, costs only
  // its own entry.
  for (const std::string& line : text::splitlines(content)) {
    if (text::strip(line).empty()) continue;
    try {
      json::Json value = json::parse(line);
      // Valid JSON that is not an object is dropped silently, which lets the lookup by key in
      // _manifest_contains_filepath work on what is returned.
      if (value.is_object()) entries.push_back(std::move(value));
    } catch (const json::ParseError& e) {
      checkpoint_log().error("Invalid JSON in checkpoint manifest '{}': {}", manifest_path.string(),
                             e.what());
    }
  }
  return entries;
}

void _append_manifest_entry(const fs::path& manifest_path, std::string_view relative_filepath,
                            bool is_new) {
  const files::UniqueFd folder(
      ::open(manifest_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Unlike the reader, the writer throws when the folder cannot be opened, so the caller learns
  // that the entry was not recorded.
  if (!folder)
    throw std::system_error(errno, std::generic_category(), manifest_path.parent_path().string());
  _append_manifest_entry(folder.get(), manifest_path.filename().string(), relative_filepath,
                         is_new);
}

// Adds one JSON line without looking for an earlier entry of the same path;
// _manifest_contains_filepath answers that question.
void _append_manifest_entry(int folder_fd, const std::string& name,
                            std::string_view relative_filepath, bool is_new) {
  json::Json entry = json::Json::object();
  entry["filepath"] = std::string(relative_filepath);
  entry["is_new"] = is_new;
  files::append_beneath(folder_fd, name, json::dumps_line(entry) + "\n");
}

bool _manifest_contains_filepath(const std::vector<json::Json>& entries,
                                 std::string_view relative_filepath) {
  for (const json::Json& entry : entries) {
    auto it = entry.find("filepath");
    // The type is tested first because get_ref throws on a value that is not a string; entries
    // without a usable path are passed over.
    if (it != entry.end() && it->is_string() &&
        it->get_ref<const std::string&>() == relative_filepath)
      return true;
  }
  return false;
}

namespace internal {

// A folder that does not exist yet is not refused. Errors from resolve_path, such as a link loop,
// are not caught here and reach the caller.
std::string checkpoints_folder_refusal(const fs::path& root) {
  const fs::path hidden = root / VILMEP_DIR;
  const fs::path folder = hidden / CHECKPOINTS_DIR;
  for (const fs::path& p : {hidden, folder}) {
    std::error_code ec;
    // symlink_status looks at the link itself. This test is needed beside the one below, since a
    // link to another place inside the root would still resolve within it.
    if (fs::is_symlink(fs::symlink_status(p, ec))) return "'" + p.string() + "' is a symbolic link";
  }
  const fs::path resolved_root = resolve_path(root);
  const fs::path resolved = resolve_path(folder);
  if (!files::is_within(resolved, resolved_root)) return not_within_reason(resolved, resolved_root);
  return {};
}

}  // namespace internal

}  // namespace vilmep
