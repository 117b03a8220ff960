// The goal context file: a Markdown summary of the latest goal (its text, the accepted plan, the
// changed files with their explanations and the context it inherited), kept in the project for
// a later `/goal continue`.
//
//   save_context(*get_workflow_state().issue);   // after the change report, before the tests
//
// Four sections, "## Goal", "## Implementation Plan", "## Code changes" and "## Previous Goal
// Context", one blank line apart, without a final line break. The file is replaced atomically
// (a temporary file renamed over it, its mode kept). Loop thread only; blocks for the write.
#pragma once

#include <string>

#include "vilmep/session/goal_record.hpp"

namespace vilmep::goal_pipeline {

// The text of the context file for `issue`.
std::string compose_goal_context(const Issue& issue);

// Writes the context file under the project root (creating its folder) and prints
// "\nSaved goal context to .vilmep/prev_goal_context.md" in blue. Never throws for a failure
// (cancellation aside): it is logged at ERROR on the vilmep.goal_pipeline logger, nothing is
// printed, and an earlier file stays as it was.
void save_context(const Issue& issue);

}  // namespace vilmep::goal_pipeline
