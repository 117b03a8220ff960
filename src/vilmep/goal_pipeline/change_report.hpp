// What the goal's change records become once the code is written: one merged record per file
// (after a goal that ran as subtasks) and the "Explanation of code changes" report.
//
//   issue.deltas = goal_pipeline::collate_deltas(all_subtask_deltas);
//   print_explanations();   // reads the goal record's deltas
//
// Call collate_deltas qualified: utils.hpp has a vilmep::collate_deltas for prompts that argument
// lookup would also find. Loop thread only.
#pragma once

#include <vector>

#include "vilmep/goals/goal_record.hpp"

namespace vilmep::goal_pipeline {

// One record per file, in the order each file first occurs; paths are compared after lexical
// normalisation ("src/./a.py" and "src//a.py" are "src/a.py"), letter case kept. A merged record
// keeps the first record's filepath, joins the explanations with a blank line in record order,
// and takes `deleted` from the last record of the file, so a file deleted and then re-created
// counts as present.
std::vector<FileDelta> collate_deltas(const std::vector<FileDelta>& accumulated_deltas);

// Prints the underlined heading, then for each change record of the goal its path (blue; red
// with " (DELETED)" for a deleted file) and its explanation as Markdown; or a yellow line when
// the goal has none.
void print_explanations();

}  // namespace vilmep::goal_pipeline
