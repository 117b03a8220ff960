// Whether a goal's text can go to the models at all: a goal with nothing but directives, "#",
// blanks and what no reader sees (a byte-order mark, zero-width spaces, NUL, escape sequences,
// bidi marks) has nothing to do, and one longer than the models can take would fail after paid
// calls. Both are refused before any model call, whichever way the goal came: typed, --goal, a
// goals file, /epic or the chat's proposal (the goal workflow checks again as it starts).
//
//   if (std::optional<std::string> cause = goal_text_refusal(text)) { print *cause; stop; }
//
// Counting tokens takes time on a long text: call it on a worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vilmep {

// The most tokens a goal's text may hold: the smallest model context leaves room for the goal
// several times over beside the project's files and the prompts around it.
inline constexpr std::int64_t kGoalTokenLimit = 100000;

// Whether the goal holds visible text besides its directives, "#" signs and whitespace.
bool goal_has_text(std::string_view goal_text);

// Why the goal cannot be run, or none when it can:
//   "The goal has no text: it holds only directives or blank lines."
//   "The goal is too long for the models: 123,456 tokens, the limit is 100,000."
// A text whose tokens cannot be counted (no rank data) is not refused here.
std::optional<std::string> goal_text_refusal(std::string_view goal_text);

}  // namespace vilmep
