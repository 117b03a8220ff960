// Option rules of the shell command policy: which arguments let a program that the allow-lists
// admit write files or start other programs. Each check takes the words of one simple command
// (name first, quotes removed) and gives the refusal text, or nullopt when the words pass.
//
//   check_find_options({"find", ".", "-delete"})  // "BLOCKED: The '-delete' option is ..."
//
// The checks read options the way the programs' own parsers do (GNU getopt clusters, long
// options and their unambiguous abbreviations) and refuse whatever they cannot place.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vilmep::ai::tools {

using Words = std::vector<std::string>;

// The generic refusal of one option: "BLOCKED: The '<option>' option is not allowed for the
// '<program>' command."
std::string option_not_allowed(std::string_view option, std::string_view program);

// find: -exec and -execdir (their own text), -ok, -okdir, -delete, -fprint*, -fls.
std::optional<std::string> check_find_options(const Words& words);

// sed: in-place editing in any form, script files, and scripts holding the e, w or W commands
// or the e and w flags of s.
std::optional<std::string> check_sed_options(const Words& words);

// git (read-only subcommands): the global options -C, --git-dir, --work-tree, -c and
// --exec-path, which choose another repository, configuration or program folder; --output,
// --ext-diff, a pager for grep, upload-pack programs, and the forms of branch, tag, remote, reflog,
// config, help and fsck that change or start something. config reads only with --local or
// --worktree; any other option must be known to be safe for the subcommand
// (check_git_known_options).
std::optional<std::string> check_git_options(const Words& words);

// The other programs with dangerous options, by name: tree, sort, uniq, file, less, rg, git,
// make, date (-s, --set or an operand: setting the clock), cmake, go, cargo, npm, yarn and pnpm;
// modes that never end (tail -f and its kin, Get-Content -Wait) and recursion that follows links
// out of the project (grep -R, rg -L, find -L, tree -l, du -L, ls -L). Other names pass.
std::optional<std::string> check_program_options(const Words& words);

// Programs admitted by pattern that run other code (test runners, build tools, script runners,
// linters with plugins, interpreters): each passes only with the options known to be safe for
// it and the operands it is known to take; any other option, a `NAME=value` operand the rule does
// not name, a response file ("@args.txt") and an option value naming a module to import need
// approval. Words after "--" are judged by the rule of the program that receives them (cargo's
// test binaries, linter and formatter); where no rule knows it, options there need approval.
// A program without rules is not authorised.
std::optional<std::string> check_runner_options(const Words& words);

// The words of a runner that reads its options wherever they stand (GNU make), with the known
// options before its first operand moved behind it, as the allow-list's patterns name the
// operand first: "make -j4 test" reads as "make test -j4". Other words come back unchanged.
Words options_after_first_operand(const Words& words);

// Reading option words, shared by the rule files.
namespace shell_options {

// Whether `word` is one of `names`.
bool is_one_of(std::string_view word, std::initializer_list<std::string_view> names);

// A program's name as the rules know it: lower case, without a .exe, .cmd or .bat suffix.
std::string program_name(std::string_view word);

// The letters of a short-option cluster ("-abc" -> "abc"); empty for "-", "--..." and operands.
std::string_view short_letters(std::string_view word);

// The name of a long option ("--name=value" -> "name"); nullopt for other words and for "--".
std::optional<std::string_view> long_name(std::string_view word);

// Whether the long option `given` (a name as long_name gives it) is `option` or an abbreviation
// of it, which GNU getopt and git accept when unambiguous.
bool abbreviates(std::string_view given, std::string_view option);

}  // namespace shell_options

}  // namespace vilmep::ai::tools
