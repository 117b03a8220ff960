#include "vilmep/goal_pipeline/cli_directive_merge.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/aio/cancel.hpp"
#include "base/json/json.hpp"
#include "base/log/logging.hpp"
#include "base/text/pystr.hpp"

#include "vilmep/enums.hpp"
#include "vilmep/env.hpp"
#include "vilmep/goal_pipeline/runner_support.hpp"
#include "vilmep/goals/directive_args.hpp"
#include "vilmep/session/console_output.hpp"
#include "vilmep/session/state.hpp"

namespace vilmep::goal_pipeline {
namespace {

std::string join(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

// A member of E named by `value` (its declared name, any letter case).
template <class E>
E member_named(const json::Json& value, std::string_view key) {
  if (value.is_string()) {
    if (auto member = enum_from_name<E>(text::to_upper(value.get<std::string>()))) return *member;
  }
  throw std::invalid_argument("unexpected value for " + std::string(key) + ": " +
                              json::dumps_line(value));
}

std::string lower_name(auto member) {
  return text::to_lower(enum_name(member));
}

// Sets a single-value directive; answers how the value is shown.
std::string set_value(Issue& issue, std::string_view key, const json::Json& value) {
  if (key == "thinking") {
    issue.thinking = member_named<ThinkingLevel>(value, key);
    return lower_name(issue.thinking);
  }
  if (key == "llm_family") {
    const LlmFamily family = member_named<LlmFamily>(value, key);
    issue.llm_family = family;
    return lower_name(family);
  }
  throw std::invalid_argument("no single-value directive " + std::string(key));
}

void set_flag(Issue& issue, std::string_view key, bool value) {
  if (key == "yolo") {
    issue.yolo.set(value);
    return;
  }
  bool Issue::*const flags[] = {&Issue::full_auto, &Issue::commit,     &Issue::no_commit,
                                &Issue::clarify,   &Issue::no_clarify, &Issue::test,
                                &Issue::no_test,   &Issue::build,      &Issue::no_build};
  constexpr std::string_view names[] = {"full_auto", "commit",     "no_commit",
                                        "clarify",   "no_clarify", "test",
                                        "no_test",   "build",      "no_build"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    if (names[i] == key) {
      issue.*flags[i] = value;
      return;
    }
  }
  throw std::invalid_argument("no flag directive " + std::string(key));
}

// Appends command-line patterns to the record's list and to the list file selection uses; the
// default "**" focus gives way to them, or they would narrow nothing.
void append_patterns(Issue& issue, std::string_view key, const std::vector<std::string>& values) {
  const bool focus = key == "focus";
  if (!focus && key != "ignore")
    throw std::invalid_argument("no pattern directive " + std::string(key));
  std::vector<std::string>& listed = focus ? issue.focus : issue.ignore;
  listed.insert(listed.end(), values.begin(), values.end());
  std::vector<std::string>& used = focus ? issue.user_lists.focus : issue.user_lists.ignore;
  if (focus && used == std::vector<std::string>{"**"}) used.clear();
  used.insert(used.end(), values.begin(), values.end());
}

std::vector<std::string> pattern_values(const json::Json& value) {
  std::vector<std::string> values;
  if (!value.is_array()) {
    values.push_back(value.get<std::string>());
    return values;
  }
  for (const json::Json& item : value)
    values.push_back(item.get<std::string>());
  return values;
}

bool text_has_directive(const std::vector<std::string>& lowered, std::string_view name) {
  const std::string prefix = "#" + std::string(name);
  for (const std::string& directive : lowered) {
    if (directive.starts_with(prefix)) return true;
  }
  return false;
}

void merge() {
  const json::Json& options = get_state().cli_options;
  if (!options.is_object() || options.empty()) return;
  const auto goal_file = options.find("goal");
  if (goal_file == options.end() || !json::is_truthy(*goal_file)) return;

  std::vector<std::string> lowered;
  for (const std::string& directive : get_workflow_state().issue->directives)
    lowered.push_back(text::to_lower(directive));

  std::vector<std::string> applied;
  for (const CliDirective& row : CLI_DIRECTIVES) {
    const std::string key = flag_to_issue_key(row.name, CLI_DIRECTIVES);
    const auto entry = options.find(key);
    if (entry == options.end() || text_has_directive(lowered, row.name)) continue;
    const json::Json& value = *entry;
    if (value.is_null()) continue;
    Issue& issue = *get_workflow_state().issue;
    if (row.accept_value && row.repeatable) {
      const std::vector<std::string> values = pattern_values(value);
      if (values.empty()) continue;
      append_patterns(issue, key, values);
      applied.push_back(key + " appended: " + join(values));
    } else if (row.accept_value) {
      applied.push_back(key + "=" + set_value(issue, key, value));
    } else {
      const bool on = json::is_truthy(value);
      set_flag(issue, key, on);
      applied.push_back("--" + std::string(row.name) + (on ? "" : "=false"));
    }
  }
  if (!applied.empty()) cout("\nApplied CLI directives: " + join(applied), "yellow");
}

}  // namespace

void merge_cli_directives_into_issue() {
  try {
    merge();
  } catch (...) {
    aio::rethrow_if_cancelled();
    runner_log().exception("Error merging CLI directives");
  }
}

}  // namespace vilmep::goal_pipeline
