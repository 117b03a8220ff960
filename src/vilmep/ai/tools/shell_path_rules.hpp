// Path rules of the shell command policy: whether a command line names a file outside the
// project. Every operand, option value (`--name=value`, a value glued to a short option the
// program reads as a file) and redirection target is resolved from the project root's real path,
// and from every folder a `cd` earlier in the line may have entered; it must stay below the root.
// Absolute paths, "~", "..", links that point out (also inside a wildcard's matches), /proc and
// /dev all lead out; a name that does not exist yet is judged by its nearest existing parent.
// A ".." after a link is judged both ways: from the link's target, as programs open the path,
// and from the link's name, as sh's `cd` moves; the folders a `cd` enters are kept as sh spells
// them, so that a later `cd ..` is judged logically too.
//
//   ShellPathJudge judge(project_root);
//   judge.follow_cd({"cd", "src"});
//   judge.check({"cat", "../secret"});  // "BLOCKED: The path '../secret' is outside ..."
//
// Words a program never opens are not judged: what echo prints, the patterns of grep and rg,
// sed scripts, find's name patterns, tr's sets and date's formats. The answers hold as of the
// call. Safe on any thread for distinct judges.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vilmep/ai/tools/shell_program_rules.hpp"

namespace vilmep::ai::tools {

class ShellPathJudge {
 public:
  // `project_root` empty: the current directory. A root that cannot be resolved leaves every
  // path outside.
  explicit ShellPathJudge(const std::filesystem::path& project_root);

  // Adds the folder a `cd` command (name first) may enter, seen from every folder possible so
  // far. Other commands are ignored.
  void follow_cd(const Words& words);

  // The refusal for the first word of a command (name first) that names a path outside the
  // project; `runner` marks programs whose short options may carry a glued file value.
  std::optional<std::string> check(const Words& words, bool runner) const;

  // The refusal for a redirection target (a file the shell opens), or nullopt.
  std::optional<std::string> check_target(std::string_view target) const;

 private:
  bool inside(std::string_view text) const;
  // Both as the kernel resolves `path` (a link's ".." is its target's parent) and as sh's cd
  // reads it (a link's ".." takes back the link's name).
  bool resolves_inside(const std::filesystem::path& path) const;
  bool resolves_physically_inside(const std::filesystem::path& path) const;
  std::optional<std::string> check_value(std::string_view value, std::string_view shown) const;

  std::optional<std::filesystem::path> root_;
  // Absolute and lexically normal; a folder entered through a link keeps the link's name.
  std::vector<std::filesystem::path> folders_;
};

// The refusal text naming a path outside the project root.
std::string outside_project(std::string_view path);

}  // namespace vilmep::ai::tools
