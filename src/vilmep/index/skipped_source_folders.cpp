#include "vilmep/index/skipped_source_folders.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "vilmep/index/codebase.hpp"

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

// Counts the source files below `folder`, up to the entry limit; links are not followed.
SkippedSourceFolder count_source_files(const fs::path& folder, std::string path) {
  SkippedSourceFolder counted{.path = std::move(path)};
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  std::size_t entries = 0;
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (++entries > kSkippedFolderEntryLimit) {
      counted.more_files = true;
      break;
    }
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

std::vector<SkippedSourceFolder> skipped_source_folders(
    const fs::path& root, const std::vector<std::string>& ignore_files) {
  const IgnoreRules rules = read_ignore_rules(root, ignore_files);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code type_error;
    if (it->is_symlink(type_error) || !it->is_directory(type_error)) continue;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.' || is_dependency_store(name)) continue;
    if (ignores(rules, name + "/")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<SkippedSourceFolder> folders;
  for (const std::string& name : names) {
    SkippedSourceFolder counted = count_source_files(root / name, name + "/");
    if (counted.source_files > 0) folders.push_back(std::move(counted));
  }
  return folders;
}

}  // namespace vilmep
