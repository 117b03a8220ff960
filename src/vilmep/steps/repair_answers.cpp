/*
 * Decides from a model's free text whether it can serve as a shell command or as a list of project
 * files. Both checks turn the answer down at the first thing that does not fit. Neither keeps
 * state between calls, but both look things up from the given root, so the same answer can be
 * judged differently once files change.
 */
#include "vilmep/steps/repair_answers.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/process/program_lookup.hpp"
#include "base/shellwords/shellwords.hpp"
#include "base/text/pystr.hpp"
#include "base/text/terminal.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kLeadingBuiltins = {"cd",      ".",   "exec",  "export",
                                                              "command", "set", "umask", "ulimit"};

// Goes by the shell's rule for variable names: `CI=1` counts, while `=x`, `2x=1` and `--opt=1` do
// not and are taken as the program word.
bool is_assignment(std::string_view word) {
  const std::size_t equals = word.find('=');
  if (equals == 0 || equals == std::string_view::npos) return false;
  const std::string_view name = word.substr(0, equals);
  if (std::isdigit(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

// A relative path of a regular file below `root` that no ".." leads out of.
bool is_project_file(const std::string& path, const fs::path& root) {
  const fs::path relative(path);
  if (path.empty() || relative.is_absolute()) return false;
  // Compares whole path components, so `a..b/c` passes while `a/../b` is turned down although it
  // would stay below the root.
  for (const fs::path& part : relative)
    if (part == "..") return false;
  // With an error code the lookup answers false for a path it cannot examine instead of throwing.
  std::error_code ignored;
  return fs::is_regular_file(root / relative, ignored);
}

}  // namespace

bool reads_as_command(std::string_view answer, const fs::path& root) {
  const std::string line = text::strip(answer);
  if (line.empty() || line.find('\n') != std::string::npos) return false;
  if (line.find("```") != std::string::npos) return false;
  const std::optional<std::vector<std::string>> words = shellwords::split(line);
  if (!words) return false;
  for (const std::string& word : *words) {
    // In `A=1 (cd sub && make)` the assignment is skipped, the parenthesis is cut from `(cd`, and
    // `cd` decides.
    if (is_assignment(word) || word == "{") continue;
    const std::size_t start = word.find_first_not_of('(');
    if (start == std::string::npos) continue;
    const std::string_view program = std::string_view(word).substr(start);
    if (std::find(kLeadingBuiltins.begin(), kLeadingBuiltins.end(), program) !=
        kLeadingBuiltins.end())
      return true;
    return process::is_runnable_program(program, root);
  }
  return false;
}

std::optional<std::vector<std::string>> listed_project_files(std::string_view reply,
                                                             const fs::path& root) {
  const std::string clean = text::strip_control_sequences(reply);
  if (text::strip(clean).empty()) return std::nullopt;
  std::vector<std::string> pieces = text::split(clean, ",");
  // One piece that is no project file rejects the whole reply, so `a.cpp, SUCCESS` gives none, not
  // a shortened list.
  for (const std::string& piece : pieces)
    if (!is_project_file(text::strip(piece), root)) return std::nullopt;
  return pieces;
}

}  // namespace vilmep
