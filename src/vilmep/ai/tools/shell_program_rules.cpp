/*
 * Screens the words of one admitted command for arguments that write files, start other programs,
 * set the clock, never end or follow links, giving a refusal text or nullopt.
 * check_program_options normalises words[0] and picks one check by it; git goes on to
 * check_git_options. For find it covers only links, so check_find_options must be called as well.
 * The simpler checks are lists given to refuse_options, which knows clusters and abbreviations, or
 * refuse_flags, which compares exact names. Programs whose option values could be mistaken for
 * operands or letters get scanners of their own. Nothing is kept between calls.
 */
#include "vilmep/ai/tools/shell_program_rules.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

namespace vilmep::ai::tools {

namespace shell_options {

// The result is a view into the word, so it must not outlive it. A glued value counts as letters
// too: "-j4" gives "j4".
std::string_view short_letters(std::string_view word) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return {};
  return word.substr(1);
}

// A view into the word as well. Without "=", find gives npos and substr keeps the whole rest;
// "--=x" gives an empty name, which abbreviates nothing.
std::optional<std::string_view> long_name(std::string_view word) {
  if (word.size() <= 2 || word.substr(0, 2) != "--") return std::nullopt;
  const std::string_view rest = word.substr(2);
  return rest.substr(0, rest.find('='));
}

// Ambiguity is not checked, so a short prefix matches each option it could stand for: "f" matches
// both "file" and "follow". "out" matches "output", but "outputs" is too long to match.
bool abbreviates(std::string_view given, std::string_view option) {
  return !given.empty() && given.size() <= option.size() && option.substr(0, given.size()) == given;
}

bool is_one_of(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

std::string program_name(std::string_view word) {
  // Patterns admit names in any case and with Windows suffixes; some file systems do too.
  std::string name(word);
  // The unsigned char parameter matters: std::tolower is undefined for negative char values, which
  // non-ASCII bytes can have.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The suffixes are tried in turn on the shortened name, so "a.bat.exe" becomes "a". A name that
  // is nothing but a suffix is kept, so the result is empty only for an empty word.
  for (std::string_view suffix : {".exe", ".cmd", ".bat"})
    if (name.size() > suffix.size() && name.ends_with(suffix))
      name.resize(name.size() - suffix.size());
  return name;
}

}  // namespace shell_options

using shell_options::abbreviates;
using shell_options::long_name;
using shell_options::short_letters;

namespace {

constexpr std::string_view kFindExec =
    "BLOCKED: The '-exec' and '-execdir' options are not allowed for the 'find' command.";
constexpr std::string_view kDateSet =
    "BLOCKED: Setting the clock is not allowed for the 'date' command.";
constexpr std::string_view kUniqOutput =
    "BLOCKED: An output file operand is not allowed for the 'uniq' command.";

// Words before a "--" word: the ones a GNU program reads as options.
std::vector<std::string_view> option_words(const Words& words) {
  // The list holds operands too and views into `words`; callers rely on short_letters and
  // long_name giving nothing for operands.
  std::vector<std::string_view> out;
  for (std::size_t i = 1; i < words.size() && words[i] != "--"; ++i)
    out.push_back(words[i]);
  return out;
}

// Refuses a short cluster holding one of `letters` or a long option abbreviating one of `longs`.
std::optional<std::string> refuse_options(const Words& words, std::string_view letters,
                                          std::initializer_list<std::string_view> longs) {
  // The whole cluster is searched, a glued value included, so "sort -uo" is refused for its o, and
  // "sort -to" as well, although there o is the separator given to -t.
  for (std::string_view word : option_words(words)) {
    if (short_letters(word).find_first_of(letters) != std::string_view::npos)
      return option_not_allowed(word, words[0]);
    const std::optional<std::string_view> name = long_name(word);
    if (!name) continue;
    for (std::string_view option : longs)
      if (abbreviates(*name, option)) return option_not_allowed(word, words[0]);
  }
  return std::nullopt;
}

// Refuses words whose option name (after one or two dashes, before "=") is one of `names`.
std::optional<std::string> refuse_flags(const Words& words,
                                        std::initializer_list<std::string_view> names) {
  // Unlike refuse_options, this scan does not stop at "--", and it accepts no abbreviations.
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (word.empty() || word[0] != '-') continue;
    // "-exec=x" and "--exec=x" both reduce to "exec", as Go's flag parser treats one and two
    // dashes alike.
    word.remove_prefix(word.substr(0, 2) == "--" ? 2 : 1);
    word = word.substr(0, word.find('='));
    if (std::find(names.begin(), names.end(), word) != names.end())
      return option_not_allowed(words[i], words[0]);
  }
  return std::nullopt;
}

// uniq's second operand is a file it writes.
std::optional<std::string> check_uniq(const Words& words) {
  int operands = 0;
  bool options_end = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    // A lone "-" means standard input or output and so holds an operand's place; after "--" even
    // words with a dash are operands.
    if (options_end || word == "-" || word.empty() || word[0] != '-') {
      ++operands;
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    if (const auto name = long_name(word)) {
      const bool takes_value = abbreviates(*name, "skip-fields") ||
                               abbreviates(*name, "skip-chars") ||
                               abbreviates(*name, "check-chars");
      // The value in the next word must be skipped, or "uniq --skip-fields 2 in" would count two
      // operands and be refused.
      if (takes_value && word.find('=') == std::string_view::npos) ++i;
      continue;
    }
    const std::string_view letters = short_letters(word);
    // The first of f, s and w takes the rest of the cluster as its value. In "-cf 1" it is the
    // last letter, so the next word is skipped; in "-f1" the value is glued and nothing is.
    const std::size_t valued = letters.find_first_of("fsw");
    if (valued != std::string_view::npos && valued + 1 == letters.size()) ++i;
  }
  if (operands >= 2) return std::string(kUniqOutput);
  return std::nullopt;
}

// less: "+" starts an initial command; log files and lesskey files (which can set LESSOPEN).
std::optional<std::string> check_less(const Words& words) {
  for (std::string_view word : option_words(words))
    if (!word.empty() && word[0] == '+') return option_not_allowed(word, words[0]);
  // Names are compared with their case, so the upper-case LOG-FILE needs its own entry.
  return refuse_options(words, "oOk",
                        {"log-file", "LOG-FILE", "lesskey-file", "lesskey-src", "lesskey-content"});
}

std::optional<std::string> check_make(const Words& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // These variables choose the shell and flags that make runs recipe lines with. The rfind calls
    // at position 0 are prefix tests, made on each word because make takes assignments among its
    // operands.
    if (word.rfind("SHELL=", 0) == 0 || word.rfind(".SHELLFLAGS=", 0) == 0 ||
        word.rfind("MAKESHELL=", 0) == 0)
      return option_not_allowed(word, words[0]);
  }
  // Both spellings hand make makefile text straight from the command line.
  return refuse_options(words, "E", {"eval"});
}

// date sets the clock with -s (alone or in a cluster, where a valued option's letter ends the
// scan), --set and its abbreviations, or an operand other than a "+FORMAT".
std::optional<std::string> check_date(const Words& words) {
  bool options_end = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (options_end || word.empty() || word == "-" || word[0] != '-') {
      // An empty word or a lone "-" also lands here and is refused, as neither starts with "+".
      if (!word.starts_with('+')) return std::string(kDateSet);
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    if (const auto name = long_name(word)) {
      if (abbreviates(*name, "set")) return option_not_allowed(word, words[0]);
      const bool takes_value = abbreviates(*name, "date") || abbreviates(*name, "file") ||
                               abbreviates(*name, "reference") || abbreviates(*name, "rfc-3339");
      // Without this skip, "tomorrow" in "--date tomorrow" would be read as an operand that sets
      // the clock.
      if (takes_value && word.find('=') == std::string_view::npos) ++i;
      continue;
    }
    const std::string_view letters = short_letters(word);
    // Letters are read left to right because a value may contain an s: "-us" is refused at s,
    // "-dsunday" stops at d and passes, and "-ud sunday" skips the next word.
    for (std::size_t j = 0; j < letters.size(); ++j) {
      if (letters[j] == 's') return option_not_allowed(word, words[0]);
      if (letters[j] == 'I') break;  // the rest of the cluster is its value
      if (std::string_view("dfr").find(letters[j]) != std::string_view::npos) {
        if (j + 1 == letters.size()) ++i;  // the value is the next word
        break;
      }
    }
  }
  return std::nullopt;
}

// tail's follow modes never end: -f, -F, --follow, --retry, and the obsolete "+5f" form.
std::optional<std::string> check_tail(const Words& words) {
  for (std::string_view word : option_words(words)) {
    if (word.starts_with('+') && word.find_first_of("fF") != std::string_view::npos)
      return option_not_allowed(word, words[0]);
    if (const auto name = long_name(word)) {
      if (abbreviates(*name, "follow") || abbreviates(*name, "retry"))
        return option_not_allowed(word, words[0]);
      continue;
    }
    // The count may share the cluster: "-n5" passes, while "-5f" and "-fn5" are refused.
    if (short_letters(word).find_first_of("fF") != std::string_view::npos)
      return option_not_allowed(word, words[0]);
  }
  return std::nullopt;
}

// PowerShell's Get-Content -Wait (any unambiguous abbreviation, any case) never ends.
std::optional<std::string> check_get_content(const Words& words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    // program_name serves here only to lower the case, so "-Wa" becomes "-wa" and matches "wait".
    // The size test keeps out a lone "-".
    const std::string lowered = shell_options::program_name(words[i]);
    if (lowered.size() >= 2 && lowered[0] == '-' && abbreviates(lowered.substr(1), "wait"))
      return option_not_allowed(words[i], words[0]);
  }
  return std::nullopt;
}

// find follows links out of the project with -L and -follow.
std::optional<std::string> check_find_links(const Words& words) {
  // find's options are whole words, not clusters, so exact comparison is enough. Position is
  // ignored: "-L" given as the value of -name is refused too.
  for (std::size_t i = 1; i < words.size(); ++i)
    if (words[i] == "-L" || words[i] == "-follow") return option_not_allowed(words[i], words[0]);
  return std::nullopt;
}

std::optional<std::string> check_npm(const Words& words) {
  // The setting names the shell that runs package scripts; it is matched with a hyphen or an
  // underscore.
  return refuse_flags(words, {"script-shell", "script_shell"});
}

}  // namespace

std::string option_not_allowed(std::string_view option, std::string_view program) {
  return fmt::format("BLOCKED: The '{}' option is not allowed for the '{}' command.", option,
                     program);
}

std::optional<std::string> check_find_options(const Words& words) {
  // This pass comes first so that a command holding both -delete and -exec gets the -exec text,
  // whichever stands first.
  for (std::string_view word : words)
    if (word == "-exec" || word == "-execdir") return std::string(kFindExec);
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // The prefix test covers -fprint, -fprint0 and -fprintf, each of which writes to a named file.
    if (word == "-ok" || word == "-okdir" || word == "-delete" || word == "-fls" ||
        word.rfind("-fprint", 0) == 0)
      return option_not_allowed(word, words[0]);
  }
  return std::nullopt;
}

std::optional<std::string> check_program_options(const Words& words) {
  // This must come before words[0] is read. The refusals quote words[0] as typed, not the
  // normalised name.
  if (words.empty()) return std::nullopt;
  const std::string name = shell_options::program_name(words[0]);
  if (name == "tree") return refuse_options(words, "oRl", {});
  if (name == "tail") return check_tail(words);
  if (name == "get-content" || name == "gc") return check_get_content(words);
  // Case matters: -r passes because it does not follow links met during recursion, while -R does.
  if (name == "grep" || name == "egrep" || name == "fgrep")
    return refuse_options(words, "R", {"dereference-recursive"});
  if (name == "find") return check_find_links(words);
  if (name == "du" || name == "ls") return refuse_options(words, "L", {"dereference"});
  // --compress-program names a program that sort starts for its temporary files.
  if (name == "sort") return refuse_options(words, "o", {"output", "compress-program"});
  if (name == "uniq") return check_uniq(words);
  if (name == "file") return refuse_options(words, "C", {"compile"});
  if (name == "less") return check_less(words);
  // --pre and --hostname-bin name programs to run, and -z starts external decompressors.
  if (name == "rg")
    return refuse_options(words, "zL", {"pre", "search-zip", "hostname-bin", "follow"});
  if (name == "git") return check_git_options(words);
  if (name == "make") return check_make(words);
  if (name == "date") return check_date(words);
  // -E runs cmake's command-line tools and -P runs a script file.
  if (name == "cmake") return refuse_flags(words, {"E", "P"});
  // Each of these names a program that go starts in place of, or around, its own step.
  if (name == "go") return refuse_flags(words, {"exec", "toolexec", "vettool"});
  // --config can set any cargo setting, among them the runner and linker programs.
  if (name == "cargo") return refuse_flags(words, {"config"});
  if (name == "npm" || name == "yarn" || name == "pnpm") return check_npm(words);
  // Here nullopt means only that no rule in this function objects; it does not say the program is
  // on an allow-list.
  return std::nullopt;
}

}  // namespace vilmep::ai::tools
