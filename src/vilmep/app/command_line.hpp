// The program's command line: the options, their usage summary and help, and the option map
// `cli_options` that the rest of the system reads from the session record.
//
//   CommandLine cl = parse_command_line({"--benchmark", "--goal", "g.md"});
//   if (cl.exit_code) { print cl.out / cl.err; return *cl.exit_code; }
//   store.cli_options = cl.cli_options;   // {"benchmark": true, ..., "goal": "/abs/g.md"}
//
// Long options only, written in full (an abbreviation is an unrecognised argument); a value
// comes as the next argument or after "="; a flag refuses an attached value; there are no
// positional arguments. Errors answer status 2 with the usage summary and "vilmep: error: ..."
// on standard error; -h/--help answers status 0 with the full help on standard output; a goal
// file that does not exist answers status 1. Nothing here starts a thread or touches a terminal.
//
// `cli_options` holds an entry only for what was given: true for the flags; "goal" the goal
// file's absolute path; "usage" the normalised usage-file path (left relative); the directive
// values under their goal-record keys: "thinking" and "llm_family" as the member's name
// ("MORE", "OPENAI"), "focus" and "ignore" as lists of patterns in the order given.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"

namespace vilmep {

struct CommandLine {
  // Set when the process ends without starting the application: 0 after --help or --version,
  // 1 for a missing goal file or a usage file that is no regular file, 2 for a usage error.
  std::optional<int> exit_code;
  std::string out;  // text for standard output
  std::string err;  // text for standard error
  json::Json cli_options = json::Json::object();
};

// Reads the arguments after the program name. Relative paths are taken against the current
// working directory; "~" and "$NAME"/"${NAME}" in paths are expanded from the environment.
CommandLine parse_command_line(const std::vector<std::string>& argv);

// "usage: vilmep [-h] [--goal GOAL] ..." wrapped to 80 columns, ending in a line break.
std::string usage_summary();

// The usage summary, a blank line and every option with its help text.
std::string help_text();

// The goal file's path as the "goal" entry holds it: variables and a leading tilde expanded,
// made absolute against `cwd`, links resolved as far as the path exists, "." and ".." removed.
std::string goal_file_path(std::string_view given, const std::string& cwd);

// The usage file's path as the "usage" entry holds it: variables and a leading tilde expanded,
// then normalised without touching the file system (a relative path stays relative).
std::string usage_file_path(std::string_view given);

}  // namespace vilmep
