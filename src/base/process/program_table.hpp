// The programs this process starts itself (bubblewrap, git, helpers), each found once in the PATH
// folders it can trust and started by that absolute path from then on. A bare program name given
// to process::run or Child::spawn is looked up here, never in a child's PATH.
//
//   process::set_up_programs({.path = std::getenv("PATH"), .writable_folders = {project}});
//   std::optional<std::string> git = process::find_program("git");  // "/usr/bin/git"
//   for (const process::PassedOverEntry& e : process::passed_over_entries()) ...
//
// A PATH entry is trusted when it is absolute, its real path lies outside every writable folder
// (where code the user does not watch may write: a project, its caches) and it and each folder
// above it belong to root or the user and nobody else may write them (a folder with the sticky
// bit, such as /tmp, may be writable by all: nobody can replace what another owns in it; a
// folder writable by its group only when that group is root's or the user's own). A program is
// found in a trusted entry when every link on the way to it, and the file it ends at, passes the
// same judgement by real path, and that file is a regular executable file of root or the user
// that nobody else may write.
//
// Until set_up_programs is called the table follows the PATH of the moment (without it, the
// shell's default folders) with no writable folders: library use and tests. Thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace process {

// The folders a shell searches when PATH is not set.
inline constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

struct ProgramRules {
  std::string path;  // a PATH value
  // Absolute folders that code the user does not watch may write.
  std::vector<std::string> writable_folders;
};

// A PATH entry no program is taken from, and why: "is not an absolute path", "lies in
// /src/app, which confined commands may write", "may be written by other users", ...
struct PassedOverEntry {
  std::string entry;
  std::string reason;
};

// The programs found under one set of rules. Not thread-safe: the process-wide one below is.
class ProgramTable {
 public:
  explicit ProgramTable(ProgramRules rules);

  const ProgramRules& rules() const { return rules_; }
  // The entries of PATH passed over, in PATH's order, each once.
  const std::vector<PassedOverEntry>& passed_over() const { return passed_over_; }
  // The trusted entries joined by ":", for the PATH of the programs started from the table.
  std::string trusted_path() const;
  // The absolute path `word` starts: a bare name found in the trusted entries (remembered once
  // found), an absolute path when it is trusted itself; none otherwise (a relative path too).
  std::optional<std::string> find(std::string_view word);
  // Why the program at the absolute `path` is not trusted ("does not exist", "lies in /src/app,
  // which confined commands may write", ...); none when it is.
  std::optional<std::string> untrusted_reason(const std::filesystem::path& path) const;

 private:
  ProgramRules rules_;
  std::vector<std::filesystem::path> writable_;  // real paths
  std::vector<std::string> trusted_;
  std::vector<PassedOverEntry> passed_over_;
  std::map<std::string, std::string, std::less<>> found_;
};

// Sets up the process-wide table once the writable folders are known (at the program's start).
void set_up_programs(const ProgramRules& rules);

// The process-wide table's answers (ProgramTable above).
std::vector<PassedOverEntry> passed_over_entries();
std::string trusted_path();
std::optional<std::string> find_program(std::string_view word);
std::optional<std::string> untrusted_program_reason(const std::filesystem::path& path);

// As find_program, for a program that is to be started: throws SpawnError ENOENT ("No such file
// or directory: 'git'") when no trusted program answers to `word`.
std::string program_path(std::string_view word);

}  // namespace process
