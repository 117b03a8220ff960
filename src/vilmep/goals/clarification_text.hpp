// The goal's clarifying questions and their answers as the text later planning prompts embed.
//
//   prompt += print_clarification(issue.clarification);
#pragma once

#include <string>
#include <vector>

#include "vilmep/session/goal_record.hpp"

namespace vilmep {

// The questions and answers as Markdown for a prompt; empty for an empty list.
std::string print_clarification(const std::vector<Clarification>& clarification);

}  // namespace vilmep
