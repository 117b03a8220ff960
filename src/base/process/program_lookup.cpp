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

bool is_runnable_program(std::string_view word, const std::filesystem::path& cwd) {
  if (word.empty()) return false;
  if (word.find('/') != std::string_view::npos) return is_executable_file(cwd / word);
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : kDefaultSearchPath;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::filesystem::path folder = dir.empty() ? cwd : cwd / dir;
    if (is_executable_file(folder / word)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace process
