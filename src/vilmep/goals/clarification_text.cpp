/*
 * Renders question and answer pairs as Markdown blocks; each block ends in a line break, so the
 * added separator leaves one blank line between entries.
 */
#include "vilmep/goals/clarification_text.hpp"

#include <fmt/format.h>

namespace vilmep {

std::string print_clarification(const std::vector<Clarification>& clarification) {
  std::string out;
  for (const auto& entry : clarification) {
    if (!out.empty()) out += '\n';
    out += fmt::format("**Question:** {}\n**Answer:** {}\n", entry.question, entry.answer);
  }
  return out;
}

}  // namespace vilmep
