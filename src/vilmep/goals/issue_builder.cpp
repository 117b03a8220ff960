#include "vilmep/goals/issue_builder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text/pystr.hpp"
#include "base/text/regex.hpp"

#include "vilmep/session/console_output.hpp"

namespace vilmep {
namespace {

const text::Regex& compiled_directive_pattern() {
  static const text::Regex re = [] {
    std::string pattern = "(?i)(?:";
    for (std::size_t i = 0; i < GOAL_DIRECTIVE_REGEX.size(); ++i) {
      if (i > 0) pattern += "|";
      pattern += GOAL_DIRECTIVE_REGEX[i].regex;
    }
    return text::Regex(pattern + ")");
  }();
  return re;
}

std::vector<std::string> unique_in_order(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

}  // namespace

bool has_directive(std::string_view text, std::string_view directive) {
  return text::Regex(fmt::format("#{}", directive), text::Regex::kCaseless).search(text);
}

std::vector<std::string> extract_patterns(std::string_view text, std::string_view directive) {
  const text::Regex re(fmt::format(R"(#{}\(\s*([^)]+?)\s*\))", directive), text::Regex::kCaseless);
  std::vector<std::string> values;
  for (const auto& m : re.find_all(text)) {
    std::string value = text::strip(m.groups[0].value_or(""));
    if (!value.empty()) values.push_back(std::move(value));
  }
  return values;
}

std::optional<ThinkingLevel> process_thinking(const std::vector<std::string>& patterns) {
  std::optional<ThinkingLevel> result;
  for (const auto& value : patterns) {
    const std::string name = text::to_upper(value);
    if (auto level = enum_from_name<ThinkingLevel>(name)) {
      result = level;
    } else {
      cout("\nInvalid #thinking value: " + name, "yellow");
    }
  }
  return result;
}

std::optional<LlmFamily> process_llm_family(const std::vector<std::string>& patterns) {
  std::optional<LlmFamily> result;
  for (const auto& value : patterns) {
    const std::string name = text::to_upper(text::strip(value));
    if (name.empty()) continue;
    if (auto family = enum_from_name<LlmFamily>(name)) {
      result = family;
    } else {
      cout("\nInvalid #llm-family value: " + name, "yellow");
    }
  }
  return result;
}

std::string strip_all_directives(std::string_view text,
                                 std::span<const GoalDirectivePattern> directives) {
  std::string out(text);
  for (const auto& directive : directives) {
    out = text::strip(text::Regex(directive.regex, text::Regex::kCaseless).replace_all(out, ""));
  }
  return text::strip(out);
}

ParsedInput parse_user_input(std::string_view user_input) {
  ParsedInput parsed;
  for (const auto& m : compiled_directive_pattern().find_all(user_input)) {
    parsed.directives.emplace_back(user_input.substr(m.begin, m.end - m.begin));
  }
  std::vector<std::string> focus = extract_patterns(user_input, "focus");
  std::vector<std::string> ignore = extract_patterns(user_input, "ignore");
  std::vector<std::string> thinking = extract_patterns(user_input, "thinking");
  std::vector<std::string> families = extract_patterns(user_input, "llm-family");

  parsed.goal = strip_all_directives(user_input);
  parsed.full_auto = has_directive(user_input, "full-auto");
  parsed.commit = has_directive(user_input, "commit");
  parsed.no_commit = has_directive(user_input, "no-commit");
  parsed.thinking = process_thinking(thinking).value_or(ThinkingLevel::DEFAULT);
  parsed.llm_family = process_llm_family(families);
  parsed.focus = unique_in_order(focus);
  parsed.ignore = std::move(ignore);
  parsed.clarify = has_directive(user_input, "clarify");
  parsed.no_clarify = has_directive(user_input, "no-clarify");
  parsed.yolo = has_directive(user_input, "yolo");
  parsed.test = has_directive(user_input, "test");
  parsed.no_test = has_directive(user_input, "no-test");
  parsed.build = has_directive(user_input, "build");
  parsed.no_build = has_directive(user_input, "no-build");
  return parsed;
}

Issue issue_builder(std::string_view user_input) {
  ParsedInput parsed = parse_user_input(user_input);
  Issue issue;
  static_cast<GoalInput&>(issue) = parsed;
  issue.focus = parsed.focus.empty() ? std::vector<std::string>{"**"} : parsed.focus;
  issue.yolo.set(parsed.yolo);
  issue.user_lists.focus = issue.focus;
  issue.user_lists.ignore = issue.ignore;
  return issue;
}

}  // namespace vilmep
