// The options known to be safe for each program the allow-list admits by name (the inspection
// programs, their aliases and twins, and the PowerShell and command prompt names), built from the
// options their users type. Any other option needs approval: an option a table does not list,
// an abbreviated long option, and every option that reads names, options or settings from a file
// (name lists, response files, included configuration), whose contents the path rules cannot see.
//
//   check_known_options({"sort", "--files0-from=names.txt"})  // "BLOCKED: The '--files0-from..."
//   check_known_options({"ls", "-la", "docs"})                 // nullopt
//
// Options are read as GNU getopt reads them: short clusters ("-rn"), a value glued to its letter
// or in the next word, "--name=value" and "--name value", options after operands, "--" ending
// them. A long option passes only under its full name. Pure functions over constant tables, safe
// on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vilmep/ai/tools/shell_program_rules.hpp"

namespace vilmep::ai::tools {

// One program's options known to be safe, as GNU getopt reads them. Entries of `longs` are
// separated by one blank: "name" a flag, "name=" with a value after "=" or in the next word,
// "name?" with a value only after "=".
struct OptionTable {
  std::string_view flags;     // short letters without a value
  std::string_view valued;    // short letters whose value is the rest of the word or the next word
  std::string_view optional;  // short letters whose value can only be glued ("-I", "-uno")
  std::string_view longs;
  bool counts = false;  // "-NUM" is a count ("head -5", "grep -3")
};

// The refusal for the first word from `first` on that `table` does not know, or nullopt; the
// refusal names `program`. Words after "--" are operands.
std::optional<std::string> read_known_options(const Words& words, std::size_t first,
                                              const OptionTable& table, std::string_view program);

// The refusal for the first option of `words` (name first, quotes removed) that is not known to
// be safe for the program, or nullopt. A program on the allow-list without a table refuses any
// option.
std::optional<std::string> check_known_options(const Words& words);

// The refusal for the first option of a read-only git subcommand (`subcommand`, lower case, its
// options from `words[first]` on) that is not known to be safe, or nullopt. branch, tag, remote
// and help have rules of their own and pass here.
std::optional<std::string> check_git_known_options(std::string_view subcommand, const Words& words,
                                                   std::size_t first);

// For the path rules: the words of a command (by position) that are option values naming no
// file ("-t /" of sort, "--field-separator=/"), and the option words holding such a value. The
// values of options that read a file (grep -f, date -r) are not among them.
std::vector<bool> values_naming_no_file(const Words& words);

// Whether `program` (program_name form) shows other processes: not in a step that only reads.
bool shows_other_processes(std::string_view program);

// How the table of `program` reads its options, for the rules that tell patterns from paths:
// the short letters that take a value, and whether the long option `name` takes a value in the
// next word.
std::string_view valued_short_options(std::string_view program);
bool long_option_takes_value(std::string_view program, std::string_view name);

}  // namespace vilmep::ai::tools
