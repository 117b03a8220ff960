#include "vilmep/ai/tools/shell_policy.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "base/shellwords/command_line.hpp"
#include "base/text/pystr.hpp"
#include "base/text/regex.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/ai/tools/shell_allow_lists.hpp"
#include "vilmep/ai/tools/shell_known_options.hpp"
#include "vilmep/ai/tools/shell_path_rules.hpp"
#include "vilmep/ai/tools/shell_program_rules.hpp"

namespace vilmep::ai::tools {

namespace {

using Verdict = std::pair<bool, std::optional<std::string>>;
using shellwords::SimpleCommand;
using shellwords::Word;
using Segment = std::vector<Word>;  // the words of one sub-command, name first

constexpr std::string_view kRedirection =
    "BLOCKED: Output redirection operators ('>', '>>', '1>', '1>>', '2>', '2>>', '&>', '&>>') are "
    "not allowed.";
constexpr std::string_view kUnreadableCommand =
    "BLOCKED: Commands with an unterminated quote, a trailing backslash, an incomplete "
    "redirection or invalid text are not allowed.";
constexpr std::string_view kSubstitution =
    "BLOCKED: Command substitution, parameter expansion, process substitution and here-documents "
    "('$(', '`', '$name', '<(', '<<') are not allowed.";
constexpr std::string_view kExpansion =
    "BLOCKED: Brace expansion and wildcards that could expand to options (such as '*' or '-*') "
    "are not allowed; write './*' instead.";

// Names on the list that run any program given to them.
constexpr std::string_view kLaunchers[] = {"env", "time"};

std::string not_authorised(std::string_view name) {
  return fmt::format("BLOCKED: Command `{}` is not authorised.", name);
}

Verdict allowed() {
  return {false, std::nullopt};
}
Verdict blocked(std::string_view message) {
  return {true, std::string(message)};
}

// The redirection pattern (?:[&12])?>>? matches wherever a ">" stands, quoted or not.
bool has_output_redirection(std::string_view c) {
  return c.find('>') != std::string_view::npos;
}

bool has_substitution(std::string_view c) {
  for (std::string_view token : {"$(", "`", "<(", "<<"})
    if (c.find(token) != std::string_view::npos) return true;
  return false;
}

bool any_word_expands(const std::vector<SimpleCommand>& line) {
  for (const SimpleCommand& command : line) {
    for (const Word& word : command.words)
      if (word.expands) return true;
    for (const shellwords::Redirection& redirection : command.redirections)
      if (redirection.target.expands) return true;
  }
  return false;
}

// The sub-commands: the simple commands, further divided at words that are a separator after
// quote removal ('|' quoted stands as a word of its own); empty ones dropped.
std::vector<Segment> sub_commands(const std::vector<SimpleCommand>& line) {
  std::vector<Segment> out;
  for (const SimpleCommand& command : line) {
    Segment current;
    for (const Word& word : command.words) {
      const bool separator = word.text == "|" || word.text == "||" || word.text == "&&" ||
                             word.text == "&" || word.text == ";";
      if (!separator) {
        current.push_back(word);
        continue;
      }
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    }
    if (!current.empty()) out.push_back(std::move(current));
  }
  return out;
}

// One configured command: empty when the section or member is missing, null or empty.
std::string configured(const json::Json& config, const char* section, const char* member) {
  const auto found = config.find(section);
  if (found == config.end()) return "";
  if (!found->is_object())
    throw std::invalid_argument(fmt::format("project configuration: '{}' is not a map", section));
  const auto value = found->find(member);
  if (value == found->end() || !json::is_truthy(*value)) return "";
  if (!value->is_string())
    throw std::invalid_argument(
        fmt::format("project configuration: '{}.{}' is not text", section, member));
  return text::strip(value->get<std::string>());
}

std::vector<std::string> texts(const Segment& words) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const Word& word : words)
    out.push_back(word.text);
  return out;
}

struct Coverage {
  std::size_t segments = 0;    // leading sub-commands covered
  std::size_t last_words = 0;  // words of the last one that the configured command holds
};

// How many leading sub-commands the testing command covers: each of its sub-commands word for
// word, the last one followed by any further words.
Coverage covered_by_test_command(const std::vector<Segment>& line, std::string_view test_command) {
  if (test_command.empty()) return {};
  const auto parsed = shellwords::parse_command_line(test_command);
  if (!parsed) return {};
  const std::vector<Segment> test = sub_commands(*parsed);
  if (test.empty() || test.size() > line.size()) return {};
  const std::size_t n = test.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<std::string> expected = texts(test[i]);
    const std::vector<std::string> given = texts(line[i]);
    const bool last = i + 1 == n;
    const bool match = last ? given.size() >= expected.size() &&
                                  std::equal(expected.begin(), expected.end(), given.begin())
                            : given == expected;
    if (!match) return {};
  }
  return {n, test.back().size()};
}

bool is_allowed_name(std::string_view name) {
  if (std::find(std::begin(kLaunchers), std::end(kLaunchers), name) != std::end(kLaunchers))
    return false;
  return std::find(ALLOWED_SHELL_COMMANDS.begin(), ALLOWED_SHELL_COMMANDS.end(), name) !=
         ALLOWED_SHELL_COMMANDS.end();
}

bool is_npx(std::string_view name) {
  std::string lowered(name);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lowered == "npx" || lowered == "npx.cmd";
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words)
    out += (out.empty() ? "" : " ") + word;
  return text::strip(out);
}

// A program on the list of names: the options that write or start something get their own
// refusal; any other option must be known to be safe.
std::optional<std::string> judge_listed_program(const std::vector<std::string>& words) {
  if (auto refused = check_program_options(words)) return refused;
  return check_known_options(words);
}

// Whether the project has installed the program `name` for npx to run (node_modules/.bin/<name> in
// its root): npx then runs it as it is, and fetches nothing.
bool installed_for_npx(std::string_view name, const std::filesystem::path& project_root) {
  if (name.empty() || name.starts_with('.') ||
      name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
          std::string_view::npos)
    return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(project_root / "node_modules" / ".bin" / name, ec);
}

// Whether `words` only ask Python found on the PATH for its version ("python3 --version"), which
// runs nothing of the project's and fetches nothing. Other toolchains' version questions may
// fetch the version a project pins (rustup, Go's toolchain lines, corepack): they are asked about.
bool is_python_version_query(const std::vector<std::string>& words) {
  static const text::Regex python(R"re(^(?:python(?:\d+(?:\.\d+)*)?|py)$)re");
  return words.size() == 2 && (words[1] == "--version" || words[1] == "-V") &&
         python.search(shell_options::program_name(words[0]));
}

// The refusal of one simple command, or nullopt when it may run.
std::optional<std::string> judge_program(const Segment& segment, ShellReach reach,
                                         const std::filesystem::path& project_root) {
  const Word& name = segment.front();
  std::vector<std::string> words = texts(segment);
  const bool plain_name = !name.text.empty() && !name.globs && !name.braces &&
                          name.text.find_first_of(" \t\n") == std::string::npos;
  if (!plain_name) return not_authorised(name.text);
  if (words[0] == "find")
    if (auto refused = check_find_options(words)) return refused;
  if (words[0] == "sed")
    if (auto refused = check_sed_options(words)) return refused;
  for (const Word& word : segment)
    if (word.braces || word.option_glob) return std::string(kExpansion);
  if (is_python_version_query(words)) return std::nullopt;
  if (is_allowed_name(words[0])) {
    // A step that only reads sees nothing of other processes.
    if (reach == ShellReach::kInspect &&
        shows_other_processes(shell_options::program_name(words[0])))
      return not_authorised(words[0]);
    return judge_listed_program(words);
  }
  if (is_npx(words[0])) {
    // npx installs and runs packages unasked unless told not to, or the project has them.
    if (words.size() >= 2 && words[1] == "--no-install") {
      words.erase(words.begin() + 1);
    } else if (words.size() < 2 || !installed_for_npx(words[1], project_root)) {
      return not_authorised(words[0]);
    }
  }
  if (!find_allowed_shell_pattern(joined(words)) &&
      !find_allowed_shell_pattern(joined(options_after_first_operand(words))))
    return not_authorised(words[0]);
  if (auto refused = check_program_options(words)) return refused;
  // Read-only git is an inspection program; every other pattern admits a runner.
  if (shell_options::program_name(words[0]) == "git") return std::nullopt;
  if (reach == ShellReach::kInspect) return not_authorised(words[0]);
  return check_runner_options(words);
}

bool is_runner(const Segment& segment) {
  const std::vector<std::string> words = texts(segment);
  return !is_allowed_name(words[0]) && shell_options::program_name(words[0]) != "git";
}

// The words a model adds to the configured test command: its name and what follows the
// configured words.
std::vector<std::string> added_words(const Segment& segment, std::size_t configured) {
  std::vector<std::string> words = texts(segment);
  words.erase(words.begin() + 1, words.begin() + static_cast<std::ptrdiff_t>(configured));
  return words;
}

// The added words are judged as the program's own options when the rules know the program.
std::optional<std::string> judge_added_words(const std::vector<std::string>& words) {
  if (words.size() < 2) return std::nullopt;
  if (is_allowed_name(words[0])) return judge_listed_program(words);
  if (std::optional<std::string> refused = check_runner_options(words))
    if (!refused->starts_with("BLOCKED: Command `")) return refused;
  return std::nullopt;
}

}  // namespace

std::pair<bool, std::optional<std::string>> is_command_blocked(std::string_view command,
                                                               const json::Json& project_config,
                                                               const ShellPolicyScope& scope) {
  const std::string trimmed = text::strip(command);
  if (trimmed.empty()) return allowed();
  std::optional<std::vector<SimpleCommand>> line;
  if (text::is_valid_utf8(trimmed)) line = shellwords::parse_command_line(trimmed);
  if (!line) {
    // Refused all the same; the text names the first rule the command breaks, so that
    // "cat <(x)" reads as a substitution rather than as a broken redirection.
    if (has_output_redirection(trimmed)) return blocked(kRedirection);
    if (has_substitution(trimmed)) return blocked(kSubstitution);
    return blocked(kUnreadableCommand);
  }
  if (has_output_redirection(trimmed)) return blocked(kRedirection);
  if (has_substitution(trimmed) || any_word_expands(*line)) return blocked(kSubstitution);

  if (!project_config.is_null() && !project_config.is_object())
    throw std::invalid_argument("project configuration is not a map");
  const json::Json config = project_config.is_null() ? json::Json::object() : project_config;
  const std::string lint_check = configured(config, "linting", "check");
  const std::string lint_fix = configured(config, "linting", "fix");
  const std::string test_command = configured(config, "testing", "command");
  const std::string build_command = configured(config, "building", "command");
  // Configured commands run the project's code: not in a step that only reads.
  const bool runs_checks = scope.reach == ShellReach::kRunChecks;
  if (runs_checks && (trimmed == lint_check || trimmed == lint_fix || trimmed == build_command))
    return allowed();

  const std::vector<Segment> segments = sub_commands(*line);
  const Coverage covered =
      runs_checks ? covered_by_test_command(segments, test_command) : Coverage{};
  ShellPathJudge paths(scope.project_root);
  for (const Segment& segment : segments)
    paths.follow_cd(texts(segment));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    std::optional<std::string> refused;
    if (i >= covered.segments) {
      refused = judge_program(segment, scope.reach, scope.project_root);
      if (!refused) refused = paths.check(texts(segment), is_runner(segment));
    } else if (i + 1 == covered.segments) {
      const std::vector<std::string> added = added_words(segment, covered.last_words);
      refused = judge_added_words(added);
      if (!refused) refused = paths.check(added, is_runner(segment));
    }
    if (refused) return {true, std::move(refused)};
  }
  for (const SimpleCommand& simple : *line)
    for (const shellwords::Redirection& redirection : simple.redirections)
      if (auto refused = paths.check_target(redirection.target.text))
        return {true, std::move(refused)};
  return allowed();
}

std::string shell_error(std::string_view command, std::string_view err_msg) {
  json::Json record = json::Json::object();
  record["command"] = std::string(command);
  record["stdout"] = "";
  record["stderr"] = std::string(err_msg);
  record["returncode"] = nullptr;
  record["error"] = true;
  return json::dumps_pretty(record);
}

std::string process_shell_output(const json::Json& output) {
  if (!output.is_object()) throw std::invalid_argument("shell output is not a map");
  return json::dumps_pretty(output);
}

}  // namespace vilmep::ai::tools
