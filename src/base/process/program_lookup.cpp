#include "base/process/program_lookup.hpp"

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/process/program_table.hpp"

namespace process {
namespace {

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first PATH folder that holds `name` as an executable file; relative entries are taken
// from `cwd`, or passed over when `cwd` is empty.
std::optional<std::filesystem::path> search_path(std::string_view name,
                                                 const std::filesystem::path& cwd) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : kDefaultSearchPath;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::filesystem::path dir(rest.substr(0, colon));
    if (dir.is_absolute() || !cwd.empty()) {
      const std::filesystem::path file = (dir.empty() ? cwd : cwd / dir) / name;
      if (is_executable_file(file)) return file;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

std::optional<std::filesystem::path> find_runnable_program(std::string_view word,
                                                           const std::filesystem::path& cwd) {
  if (word.empty()) return std::nullopt;
  if (word.find('/') != std::string_view::npos) {
    const std::filesystem::path file = cwd / word;
    if (is_executable_file(file)) return file;
    return std::nullopt;
  }
  return search_path(word, cwd);
}

bool is_runnable_program(std::string_view word, const std::filesystem::path& cwd) {
  return find_runnable_program(word, cwd).has_value();
}

}  // namespace process
