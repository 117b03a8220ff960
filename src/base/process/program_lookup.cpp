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

}  // namespace

std::optional<std::filesystem::path> find_runnable_program(std::string_view word,
                                                           const std::filesystem::path& cwd,
                                                           std::optional<std::string_view> path) {
  if (word.empty()) return std::nullopt;
  if (word.find('/') != std::string_view::npos) {
    const std::filesystem::path file = cwd / word;
    if (is_executable_file(file)) return file;
    return std::nullopt;
  }
  if (!path) {
    const char* own = std::getenv("PATH");
    path = own != nullptr ? std::string_view(own) : kDefaultSearchPath;
  }
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::filesystem::path file = (dir.empty() ? cwd : cwd / dir) / word;
    if (is_executable_file(file)) return file;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

bool is_runnable_program(std::string_view word, const std::filesystem::path& cwd) {
  return find_runnable_program(word, cwd).has_value();
}

}  // namespace process
