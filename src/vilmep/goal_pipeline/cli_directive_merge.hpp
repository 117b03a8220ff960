// The directives given on the command line of a `--goal` session, merged into every goal record
// prepared in that session.
//
//   session.cli_options = {{"goal", "goals.md"}, {"thinking", "MORE"}, {"focus", {"a", "b"}}};
//   merge_cli_directives_into_issue();   // "\nApplied CLI directives: thinking=more, ..."
//
// The entries of cli_options are read by goal-record key: true or false for a flag, the member
// name of ThinkingLevel or LlmFamily (any letter case) for "thinking" and "llm_family", and a
// list of pattern texts (or one text) for "focus" and "ignore". A directive that the goal text
// itself holds ("#" and the directive's name at the start of one of its directives, any letter
// case) wins over the command line. Focus and ignore patterns are appended to the record's lists
// and to the lists that file selection filters by (user_lists), where they replace the default
// "**" focus. Loop thread only.
#pragma once

namespace vilmep::goal_pipeline {

// Merges the options into the current goal record and prints the applied items in yellow, in
// the table order of CLI_DIRECTIVES. Never throws: a failure is logged ("Error merging CLI
// directives") and what was merged before it stays.
void merge_cli_directives_into_issue();

}  // namespace vilmep::goal_pipeline
