/*
 * Turns the argument list into either an option map to run with or an exit status and the text to
 * print. One table, made of fixed rows and the rows of CLI_DIRECTIVES, feeds the parser, the usage
 * summary and the help, so a new directive shows up in all of them. The arguments are read in
 * separate passes: a count of goal options, a strict walk that checks their form and collects
 * flags and paths, and directive_args for the directive values. The checks on the named files come
 * last, when the option map is already filled.
 */
#include "vilmep/app/command_line.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/files/files.hpp"
#include "base/log/logging.hpp"
#include "base/text/path.hpp"
#include "base/text/pynum.hpp"
#include "base/text/terminal.hpp"
#include "base/text/utf8.hpp"

#include "vilmep/app/program_info.hpp"
#include "vilmep/enums.hpp"
#include "vilmep/env.hpp"
#include "vilmep/goals/directive_args.hpp"
#include "vilmep/session/named_file.hpp"

namespace vilmep {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kWidth = 80;
constexpr std::size_t kHelpColumn = 24;

struct Option {
  std::string name;     // without the dashes
  std::string metavar;  // empty for a flag
  std::string help;
};

// Every option in the order it is listed, after -h/--help.
const std::vector<Option>& options() {
  // Built once, on the first call, and constant afterwards, which is why find_option may hand out
  // pointers into it.
  static const std::vector<Option> table = [] {
    std::vector<Option> rows = {
        {"goal", "GOAL", "Path to a goal file"},
        {"exit", "", "Exit Vilmep after goal completion"},
        {"no-index", "", "Vilmep will not index the codebase"},
        {"benchmark", "",
         "Enable benchmark mode: shortcut for --no-index --exit --full-auto --yolo"},
        {"usage", "USAGE", "Save session usage stats"},
    };
    for (const CliDirective& row : CLI_DIRECTIVES) {
      std::string metavar;
      // An empty metavar is what marks a flag for the parser, so a directive that accepts a value
      // needs a non-empty value_desc to be given one.
      if (row.accept_value) {
        for (char c : row.value_desc)
          metavar += static_cast<char>(std::toupper(c));
      }
      rows.push_back({std::string(row.name), metavar, std::string(row.desc)});
    }
    rows.push_back({"version", "", "show the program's version number and exit"});
    return rows;
  }();
  return table;
}

const Option* find_option(std::string_view name) {
  for (const Option& option : options()) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::string invocation(const Option& option) {
  std::string text = "--" + option.name;
  if (!option.metavar.empty()) text += " " + option.metavar;
  return text;
}

// Appends `words` to `out`, breaking before a word that would pass kWidth; continuation lines
// start with `indent` spaces. `column` is where the cursor stands in the current line.
void append_wrapped(std::string& out, std::size_t column, const std::vector<std::string>& words,
                    std::size_t indent) {
  bool first = true;
  for (const std::string& word : words) {
    // The 1 is the space before the word: at column 70 a word of 9 characters still fits, one of
    // 10 moves to the next line. The first word is placed without this test, so a word too long
    // for the width cannot cause an empty line.
    if (!first && column + 1 + word.size() > kWidth) {
      out += '\n';
      out.append(indent, ' ');
      column = indent;
    } else if (!first) {
      out += " ";
      ++column;
    }
    out += word;
    column += word.size();
    first = false;
  }
  out += "\n";
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    // Runs of spaces give no empty words.
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

CommandLine usage_error(const std::string& message) {
  CommandLine result;
  result.exit_code = 2;
  // The message quotes the arguments as given: shown as the screen shows text.
  result.err = usage_summary() + "vilmep: error: " + text::strip_control_sequences(message) + "\n";
  return result;
}

// Goal options as counted before parsing: every argument that is "--goal", starts with
// "--goal=" or starts with "-g", values of other options and arguments after "--" included.
int goal_option_count(const std::vector<std::string>& argv) {
  int count = 0;
  for (const std::string& arg : argv) {
    if (arg == "--goal" || arg.starts_with("--goal=") || arg.starts_with("-g")) ++count;
  }
  return count;
}

// Starts at index 1 because the caller has already seen the dash. Digits are required after a
// point even when some came before it: "-5", "-.5" and "-1.5" are numbers, "-5." and "-1e5" are
// not.
bool is_negative_number(std::string_view arg) {
  std::size_t i = 1;
  bool digits = false;
  while (i < arg.size() && std::isdigit(static_cast<unsigned char>(arg[i]))) {
    ++i;
    digits = true;
  }
  if (i < arg.size() && arg[i] == '.') {
    ++i;
    digits = false;
    while (i < arg.size() && std::isdigit(static_cast<unsigned char>(arg[i]))) {
      ++i;
      digits = true;
    }
  }
  return digits && i == arg.size();
}

// Whether the argument after a value option is an option rather than its value.
bool looks_like_option(std::string_view arg) {
  // A lone "-" and an empty argument count as values, as does a negative number.
  return arg.size() > 1 && arg[0] == '-' && !is_negative_number(arg);
}

json::Json directive_json(const DirectiveValue& value) {
  return std::visit(
      [](const auto& v) -> json::Json {
        using V = std::decay_t<decltype(v)>;
        // The two enums are stored by name; the other alternatives convert to JSON as they are.
        if constexpr (std::is_same_v<V, ThinkingLevel> || std::is_same_v<V, LlmFamily>) {
          return std::string(enum_name(v));
        } else {
          return v;
        }
      },
      value);
}

// What the parser collected from the arguments.
struct Parsed {
  std::vector<std::string> flags;  // option names given without a value
  std::optional<std::string> goal;
  std::optional<std::string> usage;
};

bool has_flag(const Parsed& parsed, std::string_view name) {
  for (const std::string& flag : parsed.flags) {
    if (flag == name) return true;
  }
  return false;
}

}  // namespace

std::string usage_summary() {
  std::vector<std::string> words = {"[-h]"};
  for (const Option& option : options())
    words.push_back(fmt::format("[{}]", invocation(option)));
  std::string out = "usage: vilmep";
  const std::size_t indent = out.size() + 1;
  out += " ";
  // Keeps "[--goal GOAL]" on one line: wrap by bracketed groups, not by words.
  append_wrapped(out, indent, words, indent);
  return out;
}

std::string help_text() {
  std::string out = usage_summary() + "\noptions:\n";
  auto add = [&out](const std::string& names, std::string_view help) {
    std::string line = "  " + names;
    // At least two spaces must separate the names from the help. "  --goal GOAL" takes 13 columns
    // and is padded by 11; names that reach column 23 get a line of their own, with the help
    // starting below.
    if (line.size() + 2 > kHelpColumn) {
      out += line + "\n" + std::string(kHelpColumn, ' ');
    } else {
      out += line + std::string(kHelpColumn - line.size(), ' ');
    }
    append_wrapped(out, kHelpColumn, split_words(help), kHelpColumn);
  };
  add("-h, --help", "show this help message and exit");
  for (const Option& option : options())
    add(invocation(option), option.help);
  return out;
}

std::string goal_file_path(std::string_view given, const std::string& cwd) {
  const std::string expanded = files::expand_user(files::expand_vars(given));
  // An absolute path replaces `cwd` in the join. The empty case is kept apart so that it yields
  // `cwd` itself, without a trailing separator.
  const fs::path absolute = expanded.empty() ? fs::path(cwd) : fs::path(cwd) / expanded;
  std::error_code ec;
  // A pipe ("<(...)" gives /dev/fd/63) is read where it was named: its link leads to no path.
  if (fs::is_fifo(absolute, ec)) return text::normpath(absolute.string());
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  // When links cannot be resolved, for instance in a loop of links, the path is only tidied as
  // text, so the caller still gets one to report.
  if (ec) resolved = absolute.lexically_normal();
  return text::normpath(resolved.string());
}

std::string usage_file_path(std::string_view given) {
  return text::normpath(files::expand_user(files::expand_vars(given)));
}

CommandLine parse_command_line(const std::vector<std::string>& argv) {
  // Comes before the walk, so a repeated goal option is an error even when --help is also given.
  if (goal_option_count(argv) > 1) return usage_error("multiple --goal options are not allowed");

  Parsed parsed;
  std::vector<std::string> unrecognized;
  bool positional_only = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (positional_only) {
      // Unknown arguments are collected, not refused at once: a later --help or --version still
      // answers, and an error in a known option is reported first.
      unrecognized.push_back(arg);
      continue;
    }
    if (arg == "--") {
      positional_only = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      CommandLine result;
      result.exit_code = 0;
      result.out = help_text();
      return result;
    }
    if (!arg.starts_with("--") || arg.size() == 2) {
      unrecognized.push_back(arg);
      continue;
    }
    const std::size_t eq = arg.find('=');
    // For "--goal=x" the "=" is at 6, so 4 characters from index 2 give "goal"; without "=" the
    // rest of the argument is the name.
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const Option* option = find_option(name);
    if (option == nullptr) {
      // A bare --help was answered above, so an "=" is certain to be there and `eq` is a valid
      // position.
      if (name == "help") {
        return usage_error("argument -h/--help: ignored explicit argument '" + arg.substr(eq + 1) +
                           "'");
      }
      unrecognized.push_back(arg);
      continue;
    }
    if (option->metavar.empty()) {
      if (eq != std::string::npos) {
        return usage_error("argument --" + name + ": ignored explicit argument '" +
                           arg.substr(eq + 1) + "'");
      }
      // Answers at once; the arguments after it are not examined by this walk.
      if (name == "version") {
        CommandLine result;
        result.exit_code = 0;
        result.out = version_text() + "\n";
        return result;
      }
      parsed.flags.push_back(name);
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argv.size() && !looks_like_option(argv[i + 1])) {
      // Moves `i` past the value, so that the next round does not take it for an argument of its
      // own.
      value = argv[++i];
    } else {
      return usage_error("argument --" + name + ": expected one argument");
    }
    // A directive's value is dropped here: the walk just checks that there is one and steps over
    // it, and directive_args reads it again below. For a repeated --usage the last value stands.
    if (name == "goal") parsed.goal = value;
    if (name == "usage") parsed.usage = value;
  }
  // Catches both "--goal=" and an empty next argument; goal_file_path would turn an empty name
  // into the working directory, which exists.
  if (parsed.goal && parsed.goal->empty()) return usage_error("argument --goal: needs a file name");
  if (!unrecognized.empty()) {
    std::string listed;
    for (const std::string& arg : unrecognized)
      listed += (listed.empty() ? "" : " ") + arg;
    return usage_error("unrecognized arguments: " + listed);
  }

  DirectiveArgs directives;
  try {
    // Reads the whole of `argv` again, after the walk has ruled out unknown options and missing
    // values. What it rejects becomes a usage error with status 2.
    directives = directive_args(argv, CLI_DIRECTIVES);
  } catch (const std::invalid_argument& e) {
    return usage_error(e.what());
  }

  CommandLine result;
  json::Json& cli = result.cli_options;
  if (has_flag(parsed, "benchmark")) {
    // The shortcut is spelled out into its separate entries, so readers of the map need not know
    // about it; giving --exit as well sets the same entry again.
    for (const char* key : {"benchmark", "no_index", "exit", "full_auto", "yolo"})
      cli[key] = true;
  }
  if (has_flag(parsed, "exit")) cli["exit"] = true;
  if (has_flag(parsed, "no-index")) cli["no_index"] = true;
  if (parsed.goal) cli["goal"] = goal_file_path(*parsed.goal, fs::current_path().string());
  if (parsed.usage) cli["usage"] = usage_file_path(*parsed.usage);
  for (const auto& [key, value] : directives)
    cli[key] = directive_json(value);

  if (parsed.goal) {
    const std::string path = cli["goal"].get<std::string>();
    std::error_code ec;
    // With an error code, a failed lookup reads as "does not exist" instead of throwing, and the
    // code then tells a name that is too long from a missing file.
    if (!fs::exists(fs::path(path), ec)) {
      const std::string message =
          ec == std::errc::filename_too_long
              ? "Error: the goal file's name is too long (" +
                    text::format_grouped(static_cast<double>(text::cp_length(path)), 0) +
                    " characters): " + shortened_name(path)
              : "Error: goal file not found: " + shortened_name(path);
      logging::get_logger().error("{}", message);
      result.exit_code = 1;
      result.err = message + "\n";
    }
  }
  // Skipped when the goal file has already failed, so one error is reported, not two.
  if (parsed.usage && result.err.empty()) {
    // Usage is appended at the end of the run: a file it could never be written to (a named
    // pipe, a folder) is refused now, before any goal runs.
    const std::string path = cli["usage"].get<std::string>();
    std::error_code ec;
    const fs::file_status status = fs::status(fs::path(path), ec);
    // A file that does not exist yet passes, and so does one whose status cannot be read.
    if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
      const std::string message =
          "Error: the usage file " + shortened_name(path) + " is not a regular file";
      logging::get_logger().error("{}", message);
      result.exit_code = 1;
      result.err = message + "\n";
    }
  }
  return result;
}

}  // namespace vilmep
