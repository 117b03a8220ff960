#include "vilmep/index/skipped_source_folders.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

namespace vilmep {
namespace {

namespace fs = std::filesystem;

// Folders that hold installed dependencies, not the project's own code.
constexpr std::array<std::string_view, 10> kDependencyStores = {
    "node_modules", "bower_components", "jspm_packages", "vendor", "venv", "env", "ENV",
    "Pods",         "site-packages",    "__pycache__"};

constexpr std::array<std::string_view, 44> kSourceEndings = {
    ".js",     ".mjs", ".cjs", ".jsx",   ".ts",   ".tsx", ".mts", ".cts",   ".vue",
    ".svelte", ".py",  ".rb",  ".php",   ".java", ".kt",  ".kts", ".scala", ".groovy",
    ".go",     ".rs",  ".c",   ".h",     ".cc",   ".cpp", ".cxx", ".hpp",   ".hh",
    ".hxx",    ".m",   ".mm",  ".swift", ".cs",   ".fs",  ".ex",  ".exs",   ".erl",
    ".hs",     ".ml",  ".clj", ".lua",   ".pl",   ".pm",  ".sh",  ".dart"};

bool is_dependency_store(std::string_view name) {
  return std::find(kDependencyStores.begin(), kDependencyStores.end(), name) !=
         kDependencyStores.end();
}

// Whether a name on the way of `path` ("a/b/") is hidden or a store of dependencies.
bool lies_in_hidden_or_store(std::string_view path) {
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, slash - at);
    if (name.empty() || name.front() == '.' || is_dependency_store(name)) return true;
    at = slash + 1;
  }
  return false;
}

// Counts the source files below `folder`, up to the entry limit or `budget` (what is left of
// the whole examination, lowered by what this count reads); links are not followed.
SkippedSourceFolder count_source_files(const fs::path& folder, std::string path,
                                       std::size_t& budget) {
  SkippedSourceFolder counted{.path = std::move(path)};
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  std::size_t entries = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++entries > kSkippedFolderEntryLimit || budget == 0) {
      counted.more_files = true;
      break;
    }
    --budget;
    std::error_code type_error;
    if (it->is_regular_file(type_error) && !it->is_symlink(type_error) &&
        is_source_file_name(it->path().filename().string())) {
      ++counted.source_files;
    }
  }
  return counted;
}

}  // namespace

bool is_source_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ending = name.substr(dot);
  return std::find(kSourceEndings.begin(), kSourceEndings.end(), ending) != kSourceEndings.end();
}

SkippedSourceFolders skipped_source_folders(const fs::path& root,
                                            const std::vector<std::string>& left_out) {
  SkippedSourceFolders found;
  std::size_t budget = kSkippedEntriesBudget;
  for (const std::string& path : left_out) {
    if (!path.ends_with('/') || lies_in_hidden_or_store(path)) continue;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root / path, ec))) continue;
    if (found.folders.size() == kMostSkippedFolders || budget == 0) {
      found.more = true;
      break;
    }
    SkippedSourceFolder counted = count_source_files(root / path, path, budget);
    if (counted.source_files > 0) found.folders.push_back(std::move(counted));
  }
  return found;
}

}  // namespace vilmep
