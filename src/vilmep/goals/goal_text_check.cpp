#include "vilmep/goals/goal_text_check.hpp"

#include <exception>

#include "base/log/logging.hpp"
#include "base/text/pynum.hpp"
#include "base/text/pystr.hpp"
#include "base/text/visible.hpp"

#include "vilmep/ai/llm.hpp"
#include "vilmep/goals/issue_builder.hpp"

namespace vilmep {

bool goal_has_text(std::string_view goal_text) {
  const std::string remaining = strip_all_directives(text::without_invisible(goal_text));
  for (const std::string& word : text::split(remaining)) {
    if (word.find_first_not_of('#') != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> goal_text_refusal(std::string_view goal_text) {
  if (!goal_has_text(goal_text))
    return "The goal has no text: it holds only directives or blank lines.";
  std::int64_t tokens = 0;
  try {
    tokens = ai::count_tokens(goal_text);
  } catch (const std::exception& e) {
    logging::get_logger().warning("Could not count the goal's tokens: {}", e.what());
    return std::nullopt;
  }
  if (tokens <= kGoalTokenLimit) return std::nullopt;
  return "The goal is too long for the models: " +
         text::format_grouped(static_cast<double>(tokens), 0) + " tokens, the limit is " +
         text::format_grouped(static_cast<double>(kGoalTokenLimit), 0) + ".";
}

}  // namespace vilmep
