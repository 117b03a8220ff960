// The goal's change records as the list of modified files that the prompts of the steps after
// the code writing embed (their "# Modified Files" section).
//
//   prompt += "\n# Modified Files\n" + collate_deltas(issue.deltas) + "\n";
#pragma once

#include <string>
#include <vector>

#include "vilmep/session/goal_record.hpp"

namespace vilmep {

// The changed files as a Markdown list for a prompt's "# Modified Files" section.
std::string collate_deltas(const std::vector<FileDelta>& deltas);

}  // namespace vilmep
