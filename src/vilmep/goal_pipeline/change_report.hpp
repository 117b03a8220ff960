// What the goal's change records become once the code is written: one merged record per file
// (after a goal that ran as subtasks) and the "Explanation of code changes" report.
//
//   issue.deltas = goal_pipeline::collate_deltas(all_subtask_deltas);
//   print_explanations(changes.changed);   // reads the goal record's deltas
//
// Call collate_deltas qualified: checkpoints/delta_list.hpp has a vilmep::collate_deltas for
// prompts that argument lookup would also find. Loop thread only.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vilmep/session/goal_record.hpp"
#include "vilmep/write_record/path_lines.hpp"
#include "vilmep/write_record/work_tree_snapshot.hpp"

namespace vilmep::goal_pipeline {

// One record per file, in the order each file first occurs; paths are compared after lexical
// normalisation ("src/./a.py" and "src//a.py" are "src/a.py"), letter case kept. A merged record
// keeps the first record's filepath, joins the explanations with a blank line in record order,
// and takes `deleted` from the last record of the file, so a file deleted and then re-created
// counts as present.
std::vector<FileDelta> collate_deltas(const std::vector<FileDelta>& accumulated_deltas);

// The goal's change records for the files in `changed` (the files the goal changed, by whatever
// means), in record order, each marked deleted when the file is gone; then a record for each
// changed file that no record names, in path order, with kNoExplanation. Records naming other
// files are left out (logged): the model may list files it did not change.
std::vector<FileDelta> deltas_of_changed_files(const std::vector<FileDelta>& deltas,
                                               const std::vector<WorkTreeChange>& changed);

// The explanation of a changed file that no change record names.
inline constexpr std::string_view kNoExplanation = "No explanation was given for this change.";

// Whether git ignores the file of `change`, one the goal changed: neither the work tree as git
// lists it (`now`, taken through git) nor HEAD holds it, and, for a deletion, the goal's start
// (`start`, when known) did not list it either.
bool git_ignores(const WorkTreeChange& change, const WorkTreeSnapshot* start,
                 const WorkTreeSnapshot& now);

// The paths of `changed` that git ignores (git_ignores); none without a snapshot taken through
// git.
std::set<std::string> ignored_changes(const std::vector<WorkTreeChange>& changed,
                                      const WorkTreeSnapshot* start, const WorkTreeSnapshot* now);

// Prints the underlined heading, then for each of deltas_of_changed_files its path (blue; red
// with " (DELETED)" for a deleted file) and its explanation as Markdown; or a yellow line when
// the goal changed no file. The files of `ignored` that no record names are not explained one by
// one: they follow in one folded list (path_lines.hpp), in yellow.
void print_explanations(const std::vector<WorkTreeChange>& changed,
                        const std::set<std::string>& ignored = {});

// Prints `heading` with a line per file of `changed` (checkpoints/checkpoint_owners.hpp
// changed_file_lines, with the folders `apart` not named for their files) in yellow, then
// `restore_hint` in white, and answers the same lines as one text; nothing, and "", when `changed`
// is empty.
std::string report_files_left_changed(std::string_view heading,
                                      const std::vector<WorkTreeChange>& changed,
                                      std::string_view restore_hint,
                                      const std::set<std::string>& apart = {});

// Prints, when `outputs` holds any, what the project's own commands (tests, lint, build, format)
// changed during the goal, a line per file (or folder, path_lines) in yellow, then `restore_hint`
// in white, and answers the same lines as one text; nothing, and "", when `outputs` is empty.
std::string report_project_outputs(const std::vector<WorkTreeChange>& outputs,
                                   std::string_view restore_hint);

}  // namespace vilmep::goal_pipeline
