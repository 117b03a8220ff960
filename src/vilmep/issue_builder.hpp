// Goal text directives: the "#..." words of a goal text that switch behaviour for one goal.
//
//   std::string text = strip_all_directives("Add tests #commit #focus(src/*)");  // "Add tests"
//
// Pure functions, safe on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "vilmep/env.hpp"

namespace vilmep {

// `text` with every case-insensitive match of each directive's expression removed, expression by
// expression in the table's order, then trimmed of white space at both ends (blanks around a
// directive in the middle stay). Throws std::invalid_argument for an expression that does not
// compile.
std::string strip_all_directives(
    std::string_view text, std::span<const GoalDirectivePattern> directives = GOAL_DIRECTIVE_REGEX);

}  // namespace vilmep
