/*
 * Turns raw command-line tokens into a map of typed goal settings, driven by a table of option
 * rows. One left-to-right pass splits an option into name and value, finds its row and passes the
 * value to a shared store step that picks the variant alternative: list, enum or plain text, while
 * switches become bool. Readers of the map must ask for the alternative that the option's row
 * leads to. An invalid value ends the pass with an exception, so no partly filled map is returned.
 */
#include "vilmep/goals/directive_args.hpp"

#include <stdexcept>

#include "base/text/pystr.hpp"

namespace vilmep {
namespace {

const CliDirective* find_row(std::string_view name, std::span<const CliDirective> spec) {
  for (const auto& row : spec) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::string family_names() {
  std::string names;
  for (LlmFamily family : {LlmFamily::OPENAI, LlmFamily::ANTHROPIC, LlmFamily::XAI,
                           LlmFamily::GEMINI, LlmFamily::QWEN, LlmFamily::OPENROUTER}) {
    if (!names.empty()) names += "|";
    names += text::to_lower(enum_name(family));
  }
  return names;
}

// Stores a value of a value-taking option.
void store_value(DirectiveArgs& result, const CliDirective& row, const std::string& key,
                 const std::string& value) {
  // Repeatable rows are handled first and collect their values: "--focus=src --focus tests" gives
  // {"src", "tests"}. In the other branches a repeated option overwrites, so the last value wins.
  if (row.repeatable) {
    validate_glob_pattern(value);
    auto [it, inserted] = result.try_emplace(key, std::vector<std::string>{});
    // Two rows can share one goal-record key, so the entry may hold another alternative; std::get
    // below would then throw std::bad_variant_access.
    if (!std::holds_alternative<std::vector<std::string>>(it->second)) {
      it->second = std::vector<std::string>{};
    }
    std::get<std::vector<std::string>>(it->second).push_back(value);
  } else if (row.name == "thinking") {
    auto level = enum_from_name<ThinkingLevel>(text::to_upper(value));
    if (!level) {
      throw std::invalid_argument("Invalid --thinking value: " + value +
                                  " (expected: more|fast|default)");
    }
    result[key] = *level;
  } else if (row.name == "llm-family") {
    auto family = enum_from_name<LlmFamily>(text::to_upper(value));
    if (!family) {
      throw std::invalid_argument("Invalid --llm-family value: " + value +
                                  " (pass only a family name: " + family_names() + ")");
    }
    result[key] = *family;
  } else {
    result[key] = value;
  }
}

// Reached only by the "=" form of a switch, since a bare switch stores true directly. " Yes "
// counts as true; an empty value, as in "--full-auto=", throws.
bool parse_bool(std::string_view name, const std::string& raw) {
  const std::string word = text::to_lower(text::strip(raw));
  if (word == "true" || word == "1" || word == "yes") return true;
  if (word == "false" || word == "0" || word == "no") return false;
  throw std::invalid_argument("Invalid boolean value for --" + std::string(name) + ": " + raw);
}

}  // namespace

std::string flag_to_issue_key(std::string_view flag_name, std::span<const CliDirective> cli_spec) {
  // A name without a row is no error here: it takes the same path as a row with an empty key, so
  // "full-auto" becomes "full_auto".
  const CliDirective* row = find_row(flag_name, cli_spec);
  if (row != nullptr && !row->issue_key.empty()) return std::string(row->issue_key);
  return text::replace(flag_name, "-", "_");
}

void validate_glob_pattern(std::string_view value) {
  if (text::strip(value).empty()) {
    throw std::invalid_argument("Invalid pattern: pattern must be a non-empty string");
  }
  if (value.find(',') != std::string_view::npos) {
    throw std::invalid_argument(
        "Invalid pattern: patterns must be supplied by repeating the flag (e.g. --focus src "
        "--focus tests). Do not pass comma-separated lists.");
  }
}

DirectiveArgs directive_args(const std::vector<std::string>& argv,
                             std::span<const CliDirective> cli_spec) {
  DirectiveArgs result;
  std::size_t i = 0;
  while (i < argv.size()) {
    const std::string& token = argv[i];
    if (token.rfind("--", 0) != 0) {
      ++i;
      continue;
    }
    // The first "=" splits the token, so "--focus=a=b" has the value "a=b". The token starts with
    // "--", which puts eq at 2 or more and keeps eq - 2 from wrapping.
    const std::size_t eq = token.find('=');
    if (eq != std::string::npos) {
      const std::string name = token.substr(2, eq - 2);
      const std::string raw = token.substr(eq + 1);
      const CliDirective* row = find_row(name, cli_spec);
      if (row != nullptr) {
        const std::string key = flag_to_issue_key(name, cli_spec);
        if (row->accept_value) {
          store_value(result, *row, key, text::strip(raw));
        } else {
          result[key] = parse_bool(name, raw);
        }
      }
      ++i;
      continue;
    }
    const std::string name = token.substr(2);
    const CliDirective* row = find_row(name, cli_spec);
    // Only the unknown option itself is stepped over; a value after it is then examined as a token
    // of its own.
    if (row == nullptr) {
      ++i;
      continue;
    }
    const std::string key = flag_to_issue_key(name, cli_spec);
    if (!row->accept_value) {
      result[key] = true;
      ++i;
      continue;
    }
    // The bounds test must come before the look at the next token. A value that starts with "-" is
    // accepted only in the "=" form.
    if (i + 1 >= argv.size() || argv[i + 1].rfind("-", 0) == 0) {
      throw std::invalid_argument("Missing value for --" + name);
    }
    store_value(result, *row, key, argv[i + 1]);
    i += 2;
  }
  return result;
}

}  // namespace vilmep
