// The goal record built from the text a user typed for a goal, with its directives read out.
//
//   Issue issue = issue_builder("Add a cache #full-auto #focus(src/**) #thinking(more)");
//   issue.goal == "Add a cache";  issue.full_auto;  issue.thinking == ThinkingLevel::MORE;
//
// A directive is "#" and a name (flags such as #commit, #yolo) or "#name(argument)" (#focus,
// #ignore, #thinking, #llm-family), in any letter case, anywhere in the text, with no word
// boundary required. A value directive without its ")" is ordinary text. Bad #thinking and
// #llm-family values print a yellow line and are otherwise ignored; parsing never fails.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vilmep/enums.hpp"
#include "vilmep/env.hpp"
#include "vilmep/session/goal_record.hpp"

namespace vilmep {

// The typed text read out: what the goal record takes as it is, and the two values it keeps in
// its own form (focus, yolo).
struct ParsedInput : GoalInput {
  std::vector<std::string> focus;  // repeats removed
  bool yolo = false;
};

// A new goal record for `user_input`: the goal text without directives, the flags and values
// of its directives, focus "**" when no #focus was given.
Issue issue_builder(std::string_view user_input);

ParsedInput parse_user_input(std::string_view user_input);

// Whether the flag directive ("full-auto", "test", ...) occurs in `text`.
bool has_directive(std::string_view text, std::string_view directive);

// The trimmed, non-blank arguments of every "#<directive>(...)" in `text`, in order.
std::vector<std::string> extract_patterns(std::string_view text, std::string_view directive);

// The last value that names a thinking level (any letter case); others print a yellow line.
std::optional<ThinkingLevel> process_thinking(const std::vector<std::string>& patterns);

// The last value that names a model family (trimmed, any letter case); others print a line.
std::optional<LlmFamily> process_llm_family(const std::vector<std::string>& patterns);

// `text` with every match of every expression removed (case ignored) and both ends trimmed.
std::string strip_all_directives(
    std::string_view text, std::span<const GoalDirectivePattern> directives = GOAL_DIRECTIVE_REGEX);

}  // namespace vilmep
