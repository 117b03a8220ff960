#include "vilmep/ai/tools/shell_path_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <glob.h>

#include "base/files/files.hpp"

#include "vilmep/ai/tools/shell_known_options.hpp"

namespace vilmep::ai::tools {

namespace {

namespace fs = std::filesystem;
using shell_options::abbreviates;
using shell_options::is_one_of;
using shell_options::long_name;
using shell_options::program_name;
using shell_options::short_letters;

using Names = std::initializer_list<std::string_view>;

constexpr std::string_view kGlobCharacters = "*?[";
// More matches than this leave a wildcard unjudged.
constexpr std::size_t kMaxGlobMatches = 10000;

// How a grep-like program names its pattern: the words it reads as patterns are not paths.
struct PatternSyntax {
  std::string_view valued_letters;  // short options that take a value (pattern and file included)
  Names valued_longs;               // long options that take a value
  char pattern_letter;
  std::string_view pattern_long;
  char file_letter;
  std::string_view file_long;
  Names listing_longs = {};  // long options that take no pattern: every operand is a path
};

// grep and rg: which options take a value is read from their tables of known options.
const PatternSyntax kGrep{"", {}, 'e', "regexp", 'f', "file"};
const PatternSyntax kRipgrep{"", {}, 'e', "regexp", 'f', "file", {"files", "type-list"}};
const PatternSyntax kSed{"efl", {"expression", "file", "line-length"}, 'e', "expression", 'f',
                         "file"};
const PatternSyntax kGitGrep{
    "ABCefm", {"max-depth", "threads", "context", "after-context", "before-context", "max-count"},
    'e',      "",
    'f',      ""};

// Marks the pattern words from `first` on: the values of the pattern option or, when there is
// neither a pattern option nor a pattern file, the first operand.
void mark_patterns(const Words& words, std::size_t first, const PatternSyntax& syntax,
                   std::vector<bool>& skip) {
  const std::string name = program_name(words[0]);
  const std::string_view valued_letters =
      syntax.valued_letters.empty() ? valued_short_options(name) : syntax.valued_letters;
  auto long_takes_value = [&](std::string_view option) {
    return syntax.valued_letters.empty() ? long_option_takes_value(name, option)
                                         : is_one_of(option, syntax.valued_longs);
  };
  bool pattern_given = false;
  bool file_given = false;
  bool options_end = false;
  std::optional<std::size_t> first_operand;
  for (std::size_t i = first; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (options_end || word.size() < 2 || word[0] != '-') {
      if (!first_operand) first_operand = i;
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    if (const std::optional<std::string_view> option = long_name(word)) {
      const bool inline_value = word.find('=') != std::string_view::npos;
      const bool pattern =
          !syntax.pattern_long.empty() && abbreviates(*option, syntax.pattern_long);
      if (!syntax.file_long.empty() && abbreviates(*option, syntax.file_long)) file_given = true;
      if (is_one_of(*option, syntax.listing_longs)) file_given = true;
      if (pattern) {
        pattern_given = true;
        if (inline_value) {
          skip[i] = true;
        } else if (i + 1 < words.size()) {
          skip[++i] = true;
        }
        continue;
      }
      if (!inline_value && long_takes_value(*option)) ++i;
      continue;
    }
    const std::string_view letters = short_letters(word);
    for (std::size_t k = 0; k < letters.size(); ++k) {
      const char letter = letters[k];
      if (valued_letters.find(letter) == std::string_view::npos) continue;
      const bool glued = k + 1 < letters.size();
      if (letter == syntax.file_letter) file_given = true;
      if (letter == syntax.pattern_letter) {
        pattern_given = true;
        if (glued) {
          skip[i] = true;
        } else if (i + 1 < words.size()) {
          skip[i + 1] = true;
        }
      }
      if (!glued) ++i;
      break;
    }
  }
  if (!pattern_given && !file_given && first_operand) skip[*first_operand] = true;
}

// The words of a command (by position) that its program never opens as files.
std::vector<bool> unopened_words(const Words& words) {
  std::vector<bool> skip = values_naming_no_file(words);
  const std::string name = program_name(words[0]);
  if (name == "echo" || name == "tr") std::fill(skip.begin(), skip.end(), true);
  if (name == "date")
    for (std::size_t i = 1; i < words.size(); ++i)
      skip[i] = skip[i] || words[i].starts_with('+');
  if (name == "grep" || name == "egrep" || name == "fgrep") mark_patterns(words, 1, kGrep, skip);
  if (name == "rg") mark_patterns(words, 1, kRipgrep, skip);
  if (name == "sed") mark_patterns(words, 1, kSed, skip);
  if (name == "git") {
    const auto at = std::find(words.begin() + 1, words.end(), "grep");
    if (at != words.end()) mark_patterns(words, (at - words.begin()) + 1, kGitGrep, skip);
  }
  // Bazel labels ("//pkg:target") name packages of the workspace, not files.
  if (name == "bazel")
    for (std::size_t i = 1; i < words.size(); ++i)
      skip[i] = words[i].starts_with("//");
  if (name == "find")
    for (std::size_t i = 1; i + 1 < words.size(); ++i)
      if (is_one_of(words[i], {"-name", "-iname", "-path", "-ipath", "-wholename", "-iwholename",
                               "-regex", "-iregex", "-lname", "-ilname", "-printf", "-regextype"}))
        skip[i + 1] = true;
  return skip;
}

// Short options of inspection programs whose value (glued or next) is a file they read.
std::string_view file_letters(std::string_view name) {
  if (name == "grep" || name == "egrep" || name == "fgrep" || name == "rg") return "f";
  if (name == "date") return "fr";
  if (name == "file") return "m";
  if (name == "du") return "X";
  if (name == "sort" || name == "less") return "T";
  return "";
}

// The texts of one value that may be read as paths: the value, without a leading "@" or "+",
// and whatever follows each "=", ":" or ",". A URL names no file here unless it is a file: URL.
std::vector<std::string_view> path_pieces(std::string_view value) {
  std::vector<std::string_view> out{value};
  const std::size_t scheme_end = value.find("://");
  if (scheme_end != std::string_view::npos && scheme_end > 0 &&
      std::isalpha(static_cast<unsigned char>(value[0])) &&
      std::all_of(
          value.begin(), value.begin() + static_cast<std::ptrdiff_t>(scheme_end), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '.' || c == '-';
          })) {
    std::string scheme(value.substr(0, scheme_end));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme != "file") return out;
    out.push_back(value.substr(scheme_end + 3));
    return out;
  }
  if (value.starts_with('@') || value.starts_with('+')) out.push_back(value.substr(1));
  for (std::size_t i = 0; i < value.size(); ++i)
    if (value[i] == '=' || value[i] == ':' || value[i] == ',') out.push_back(value.substr(i + 1));
  return out;
}

// Frees a glob result however the judging ends.
struct GlobMatches {
  glob_t matches{};
  ~GlobMatches() { globfree(&matches); }
};

}  // namespace

std::string outside_project(std::string_view path) {
  return fmt::format("BLOCKED: The path '{}' is outside the project root.", path);
}

ShellPathJudge::ShellPathJudge(const fs::path& project_root) {
  try {
    const fs::path root = project_root.empty() ? fs::current_path() : fs::absolute(project_root);
    root_ = files::real_path(root);
    folders_.push_back(*root_);
  } catch (const std::exception&) {
    root_.reset();  // nothing can be judged inside
  }
}

bool ShellPathJudge::resolves_inside(const fs::path& path) const {
  return resolves_physically_inside(path) && resolves_physically_inside(path.lexically_normal());
}

bool ShellPathJudge::resolves_physically_inside(const fs::path& path) const {
  try {
    return files::is_within(files::real_path(path), *root_);
  } catch (const std::system_error& e) {
    // A name too long to exist cannot be opened; what is left is judged as written.
    if (e.code() == std::errc::filename_too_long)
      return files::is_within(path.lexically_normal(), *root_);
    return false;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

bool ShellPathJudge::inside(std::string_view text) const {
  if (!root_) return false;
  if (text.empty()) return true;
  if (text.front() == '~') return false;
  const bool globs = text.find_first_of(kGlobCharacters) != std::string_view::npos;
  for (const fs::path& folder : folders_) {
    const fs::path path = fs::path(text).is_absolute() ? fs::path(text) : folder / fs::path(text);
    if (!resolves_inside(path)) return false;
    if (!globs) continue;
    if (folder.native().find_first_of(kGlobCharacters) != std::string::npos) return false;
    GlobMatches found;
    const int status = ::glob(path.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &found.matches);
    if (status == GLOB_NOMATCH) continue;
    if (status != 0 || found.matches.gl_pathc > kMaxGlobMatches) return false;
    for (std::size_t i = 0; i < found.matches.gl_pathc; ++i)
      if (!resolves_inside(fs::path(found.matches.gl_pathv[i]))) return false;
  }
  return true;
}

std::optional<std::string> ShellPathJudge::check_value(std::string_view value,
                                                       std::string_view shown) const {
  for (std::string_view piece : path_pieces(value))
    if (!inside(piece)) return outside_project(shown);
  return std::nullopt;
}

void ShellPathJudge::follow_cd(const Words& words) {
  if (words.empty() || words[0] != "cd" || !root_) return;
  std::optional<std::string_view> target;
  for (std::size_t i = 1; i < words.size(); ++i)
    if (words[i] == "-" || !words[i].starts_with('-')) target = words[i];
  if (!target || target->empty() || target->front() == '~' || *target == "-") return;
  // sh's cd moves logically (".." takes back the last name as written, a link's name included);
  // with -P, or where that fails, it moves as the kernel resolves the path. Both are entered.
  std::vector<fs::path> added;
  for (const fs::path& folder : folders_) {
    const fs::path path =
        fs::path(*target).is_absolute() ? fs::path(*target) : folder / fs::path(*target);
    if (resolves_physically_inside(path.lexically_normal()))
      added.push_back(path.lexically_normal());
    try {
      fs::path resolved = files::real_path(path);
      if (files::is_within(resolved, *root_)) added.push_back(std::move(resolved));
    } catch (const std::exception&) {
      // not entered: check() refuses the cd itself
    }
  }
  for (fs::path& path : added)
    if (std::find(folders_.begin(), folders_.end(), path) == folders_.end())
      folders_.push_back(std::move(path));
}

std::optional<std::string> ShellPathJudge::check(const Words& words, bool runner) const {
  if (words.empty()) return std::nullopt;
  const std::string name = program_name(words[0]);
  if (words[0] == "cd") {
    std::vector<std::string_view> operands;
    for (std::size_t i = 1; i < words.size(); ++i)
      if (words[i] == "-" || !words[i].starts_with('-')) operands.push_back(words[i]);
    // Without a folder cd goes home; "-" goes back to wherever the shell was before.
    if (operands.empty()) return outside_project("~");
    if (operands.back() == "-") return outside_project("-");
    const char* cdpath = std::getenv("CDPATH");
    const std::string_view target = operands.back();
    const bool searched = !target.starts_with('/') && !target.starts_with("./") &&
                          !target.starts_with("../") && target != "." && target != "..";
    if (cdpath != nullptr && *cdpath != '\0' && searched)
      return fmt::format(
          "BLOCKED: `cd {}` may leave the project while CDPATH is set; write "
          "`cd ./{}` instead.",
          target, target);
  }
  const std::vector<bool> skip = unopened_words(words);
  const std::string_view letters_with_files = file_letters(name);
  bool options_end = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (skip[i]) continue;
    const std::string_view word = words[i];
    if (options_end || word.size() < 2 || word[0] != '-') {
      if (auto refused = check_value(word, word)) return refused;
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    const std::size_t equals = word.find('=');
    if (equals != std::string_view::npos)
      if (auto refused = check_value(word.substr(equals + 1), word)) return refused;
    if (word.starts_with("--")) continue;
    if (runner) {
      if (word.size() > 2)
        if (auto refused = check_value(word.substr(2), word)) return refused;
      continue;
    }
    const std::string_view letters = short_letters(word);
    const std::size_t at = letters.find_first_of(letters_with_files);
    if (at != std::string_view::npos && at + 1 < letters.size())
      if (auto refused = check_value(letters.substr(at + 1), word)) return refused;
  }
  return std::nullopt;
}

std::optional<std::string> ShellPathJudge::check_target(std::string_view target) const {
  return check_value(target, target);
}

}  // namespace vilmep::ai::tools
