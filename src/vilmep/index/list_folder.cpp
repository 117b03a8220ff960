#include "vilmep/index/list_folder.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/aio/thread.hpp"
#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/path.hpp"
#include "base/text/terminal.hpp"

#include "vilmep/ai/tools/secret_view.hpp"
#include "vilmep/ai/tools/tool_arguments.hpp"
#include "vilmep/ai/tools/write_guard.hpp"
#include "vilmep/index/codebase.hpp"
#include "vilmep/session/own_files.hpp"
#include "vilmep/session/paths.hpp"
#include "vilmep/session/project_file.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDefaultStart = 1;
constexpr std::int64_t kDefaultEnd = 500;

struct Entry {
  std::string name;
  bool is_dir = false;
  std::string rel_path;  // project-relative, "/" separators, a folder's ending in "/"
};

// The entry's project-relative path, normalised, "/" after a folder; a "\" is a character of
// the name, as git reads it.
std::string normalize_path(const fs::path& entry, const fs::path& root, bool is_dir) {
  std::string relative = entry.lexically_relative(root).generic_string();
  relative = text::pure_posix_path(relative);
  if (is_dir) relative += '/';
  return relative;
}

// The folder's entries that the ignore patterns leave, folders first, each group by name. The
// folder is opened below the root (ProjectFile), so a folder swapped for a link is not listed.
std::vector<Entry> sorted_entries(const ProjectFile& folder, const fs::path& root,
                                  const std::vector<std::string>& ignore_files) {
  const IgnoreRules ignore = read_ignore_rules(root, ignore_files);
  std::vector<Entry> entries;
  files::UniqueFd fd = folder.open(O_RDONLY | O_DIRECTORY);
  ai::tools::SecretView(root).refuse_own_folder(folder, fd.get());
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), &::closedir);
  if (!dir) throw std::system_error(errno, std::generic_category(), folder.given());
  fd.release();  // closed with `dir`
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Links followed; a dangling one is a file.
    const bool is_dir =
        ::fstatat(::dirfd(dir.get()), item->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    std::string rel_path = normalize_path(folder.resolved() / name, root, is_dir);
    if (ignores(ignore, rel_path)) continue;
    entries.push_back({std::string(name), is_dir, std::move(rel_path)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.name < b.name;
  });
  return entries;
}

// The answer for a folder that could not be read, in the project's terms: never the system's
// text, which names the absolute path.
std::string unlistable_answer(const std::string& folder_path, int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return "Error: Directory '" + folder_path + "' does not exist.";
    case ENAMETOOLONG:
      return "Error: the path '" + folder_path + "' is too long.";
    case EACCES:
    case EPERM:
      return "Error: '" + folder_path + "' cannot be read: permission denied.";
    case EINVAL:
    case ELOOP:
    case EXDEV:
      return "Error: '" + folder_path +
             "' changed while it was being listed (a folder or link on the way was replaced). "
             "Try again.";
    default:
      return "Error: '" + folder_path + "' could not be listed.";
  }
}

std::string header(std::string_view folder_path, bool is_full, std::int64_t start,
                   std::int64_t actual_end) {
  while (folder_path.ends_with('/'))
    folder_path.remove_suffix(1);
  const std::string display = std::string(folder_path) + "/";
  if (is_full) return "Listing of " + display + ": \n";
  return fmt::format("Listing entries {} to {} of {}: \n", start, actual_end, display);
}

std::string format_entry(const Entry& entry, const SummaryMaps& summaries) {
  // A name that would not show as it is (a line feed, a right-to-left override) is quoted, so
  // that it cannot pass for other entries.
  std::string line = "- " + text::quote_unprintable_name(entry.name) + (entry.is_dir ? "/" : "");
  const SummaryMap& map = entry.is_dir ? summaries.folders : summaries.files;
  const auto it = map.find(entry.rel_path);
  if (it != map.end() && !it->second.empty()) line += " - " + it->second;
  return line;
}

}  // namespace

aio::Awaitable<std::string> list_folder(json::Json arguments) {
  ai::tools::check_tool_arguments(arguments, "list_folder", {"folder_path"}, {"start", "end"});
  const std::string folder_path = ai::tools::text_argument(arguments, "folder_path");
  const std::int64_t start =
      ai::tools::integer_argument(arguments, "start").value_or(kDefaultStart);
  const std::int64_t end = ai::tools::integer_argument(arguments, "end").value_or(kDefaultEnd);
  logging::get_logger().info("[TOOL] list_folder({}, {}, {})", folder_path, start, end);
  if (end < start) {
    co_return fmt::format("Error: 'end' ({}) cannot be less than 'start' ({}).", end, start);
  }
  if (start < 1) co_return fmt::format("Error: 'start' ({}) must be at least 1.", start);

  const ProjectState& project = get_project_state();
  std::optional<ProjectFile> folder;
  try {
    folder = ProjectFile::locate(folder_path);
  } catch (const OutsideProjectRootError&) {
    co_return "Error: '" + folder_path + "' is outside the project root.";
  } catch (const std::system_error& e) {
    co_return unlistable_answer(folder_path, e.code().value());
  }
  std::error_code ec;
  const fs::file_status status = fs::status(folder->resolved(), ec);
  if (!fs::exists(status)) co_return "Error: Directory '" + folder_path + "' does not exist.";
  if (!fs::is_directory(status)) co_return "Error: '" + folder_path + "' is not a directory.";

  const fs::path root = files::real_path(fs::absolute(project.project_root));
  std::vector<std::string> ignore_files = configured_ignore_files(project);
  // The entries, or the answer that replaces the listing.
  using Scan = std::variant<std::vector<Entry>, std::string>;
  auto scan = [folder = *folder, root, folder_path,
               ignore_files = std::move(ignore_files)]() -> Scan {
    try {
      return sorted_entries(folder, root, ignore_files);
    } catch (const OutsideProjectRootError&) {
      // swapped for a link since the check
      return "Error: '" + folder_path + "' is outside the project root.";
    } catch (const OwnFileError& e) {
      return std::string("Error: ") + e.what();
    } catch (const ai::tools::ProtectedPathError& e) {
      return std::string("Error: ") + e.what();
    } catch (const std::system_error& e) {
      return unlistable_answer(folder_path, e.code().value());
    }
  };
  Scan scanned = co_await aio::to_thread(scan);
  if (std::string* refused = std::get_if<std::string>(&scanned)) co_return std::move(*refused);
  const std::vector<Entry>& entries = std::get<std::vector<Entry>>(scanned);

  const auto total = static_cast<std::int64_t>(entries.size());
  if (start > total && !(total == 0 && start == 1)) {
    co_return fmt::format("Error: 'start' ({}) exceeds total entries ({}).", start, total);
  }
  const std::int64_t actual_end = std::min(end, total);
  const bool is_full = start == 1 && actual_end == total;
  std::vector<Entry> selected(entries.begin() + (start - 1), entries.begin() + actual_end);
  std::vector<std::string> paths;
  for (const Entry& entry : selected)
    paths.push_back(entry.rel_path);
  const SummaryMaps summaries = co_await load_summary_maps(std::move(paths));

  std::string listing = header(folder_path, is_full, start, actual_end);
  for (std::size_t i = 0; i < selected.size(); ++i) {
    if (i > 0) listing += '\n';
    listing += format_entry(selected[i], summaries);
  }
  co_return listing;
}

ai::Tool list_folder_tool() {
  return ai::Tool{"list_folder",
                  ai::AsyncToolFunction([](json::Json arguments, ai::RequestContext&) {
                    return list_folder(std::move(arguments));
                  })};
}

}  // namespace vilmep
