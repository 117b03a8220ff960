// The one place where a typed slash command becomes a call of its handler. The input box parses
// the submitted text and, in command mode, hands the lower-cased command word here.
//
//   dispatch_command("/goal", {.params = std::vector<std::string>{"continue"}});
//   dispatch_command("/login", {.lines = all_lines, .params = params});   // submit keys
//
// Gates, in order: an unknown command prints "\nCommand not recognised. Type '/help' for a list of
// commands." in red and answers false; a login-required command on an end-of-life version prints
// the end-of-life line, and signed out the sign-in line, both in red, answering true without
// running the handler. Otherwise the command word alone is sent to analytics (never the
// parameters) and the handler is called or started in the background, given a CommandContext
// of the registered session record and its services record. Runs on the loop thread, never
// suspends; a background handler reports its own failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vilmep::command_handlers {

struct DispatchArgs {
  // All lines of the submitted text; only the submit keys pass them.
  std::optional<std::vector<std::string>> lines;
  // The words after the command, possibly empty.
  std::optional<std::vector<std::string>> params;
  // False when a quote in the typed line was left open (the words were split at blanks): the
  // commands that save a typed command line (/testing, /building, /linting) refuse it.
  bool quotes_closed = true;
};

// Answers false only for an unknown command; true when the handler was called or started, or a
// gate refused the command and printed why.
bool dispatch_command(std::string_view command, DispatchArgs args = {});

}  // namespace vilmep::command_handlers
