// The programs vilmep starts itself (bubblewrap, git, the clipboard and browser helpers, the
// installer, MCP servers' programs): set up once at start so that each is found only in the PATH
// folders that no confined command can write (process/program_table.hpp), and the start screen's
// line naming the folders passed over. A command a person approves runs unconfined with the same
// folders only on its PATH, so that what a confined command or the model wrote into a PATH folder
// of the project never runs as the user; the question names the folders left out.
//
//   set_up_own_programs(root, confinement_settings(user_settings));   // before anything starts
//   if (std::string line = passed_over_notice(); !line.empty()) cout(line, "yellow");
//   ApprovedEnvironment approved = approved_run_environment();   // for an approved command
//
// Blocking: examines the file system.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/process/passed_environment.hpp"

#include "vilmep/confinement/confinement.hpp"

namespace vilmep {

// Judges this process's PATH against what a confined command of the project at `root` may write.
void set_up_own_programs(const std::filesystem::path& root, const ConfinementSettings& settings);

// The start screen's line naming the PATH entries passed over and why; "" when none was.
std::string passed_over_notice();

// The PATH of a command a person approved, which runs unconfined: the entries vilmep trusts.
std::string approved_run_path();

// The approval question's line naming the PATH entries left out of that run; "" when none is.
std::string left_out_of_path_note();

// What a command a person approved runs with beside the process's environment: the PATH of
// approved_run_path; PYTHONSAFEPATH=1, so that Python puts neither the working folder (`-m`,
// `-c`) nor a script's folder first on its module path; PYTHONPATH without the empty and relative
// entries that name the working folder, unset when none is left.
struct ApprovedEnvironment {
  process::EnvironmentEntries set;
  std::vector<std::string> unset;
};
ApprovedEnvironment approved_run_environment();

}  // namespace vilmep
