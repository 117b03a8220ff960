#include "vilmep/config/mcp_programs.hpp"

#include <string>

#include "base/process/program_lookup.hpp"
#include "base/process/program_table.hpp"

namespace vilmep::config {
namespace {

namespace fs = std::filesystem;

std::string text_of(const json::Json& record, const char* member) {
  const auto found = record.find(member);
  return found != record.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

std::optional<fs::path> resolve_server_program(const json::Json& record, const fs::path& root) {
  const std::string command = text_of(record, "command");
  if (command.empty()) return std::nullopt;
  // A PATH of the server's own is shown with it; without one, only the folders
  // vilmep trusts for its own programs are searched.
  std::string search;
  if (const auto env = record.find("env"); env != record.end() && env->is_object()) {
    if (const auto entry = env->find("PATH"); entry != env->end() && entry->is_string())
      search = entry->get<std::string>();
  }
  if (search.empty() && command.find('/') == std::string::npos) {
    if (const std::optional<std::string> trusted = process::find_program(command))
      return fs::path(*trusted);
    return std::nullopt;
  }
  const std::optional<fs::path> found = process::find_runnable_program(command, root, search);
  if (!found) return std::nullopt;
  return found->lexically_normal();
}

}  // namespace vilmep::config
