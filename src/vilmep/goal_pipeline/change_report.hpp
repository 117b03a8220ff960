// What the goal's change records become once the code is written: one merged record per file
// (after a goal that ran as subtasks) and the "Explanation of code changes" report.
//
//   issue.deltas = goal_pipeline::collate_deltas(all_subtask_deltas);
//   print_explanations();   // reads the goal record's deltas
//
// Call collate_deltas qualified: checkpoints/delta_list.hpp has a vilmep::collate_deltas for
// prompts that argument lookup would also find. Loop thread only.
#pragma once

#include <string_view>
#include <vector>

#include "vilmep/session/goal_record.hpp"

namespace vilmep::goal_pipeline {

// One record per file, in the order each file first occurs; paths are compared after lexical
// normalisation ("src/./a.py" and "src//a.py" are "src/a.py"), letter case kept. A merged record
// keeps the first record's filepath, joins the explanations with a blank line in record order,
// and takes `deleted` from the last record of the file, so a file deleted and then re-created
// counts as present.
std::vector<FileDelta> collate_deltas(const std::vector<FileDelta>& accumulated_deltas);

// Prints the underlined heading, then for each change record of the goal its path (blue; red
// with " (DELETED)" for a deleted file) and its explanation as Markdown; or a yellow line when
// the goal has none. Only records naming a file that the goal changed are shown (its tools
// wrote or deleted it, or it differs from what it held before the goal); the model may list
// others.
void print_explanations();

// Prints `heading` (yellow), one "  - <path>" line per file the goal left changed and how to undo
// them; nothing when the goal left no file changed.
void report_files_left_changed(std::string_view heading);

}  // namespace vilmep::goal_pipeline
