// The `view_file` agent tool: the text of one project file, or of a window of its lines, for a
// language model to read before it changes code.
//
//   std::string text = view_file(json::Json{{"filepath", "src/main.cpp"}, {"end_line", 40}});
//
// Arguments: "filepath" (required, text), "start_line" (default 1) and "end_line" (default
// 2000), both 1-based and inclusive. The file is read as strict UTF-8 with universal line ends
// (CR LF and a lone CR read as LF), to the end it had when opened (what a writer appends
// meanwhile is not read); a stop request ends the read (the answer then says so). The answer is the
// window's lines as they are, or, when the file goes on after the window, the window without its
// trailing white space followed by a footer that tells how many bytes follow and how to read on.
// The answer is made of no more than that: the lines after the window begins, or past what the
// tool loop passes on (the answer then says so: over_limit_text), are not split nor checked for
// UTF-8. The view is recorded as the goal's read of the whole file (checkpoints/file_versions.hpp),
// whatever the window: a file the edit tools may change (at most kMaxEditFileBytes) is read to its
// end for its digest, so that a later edit lands unless the file changed since; a larger one is
// recorded by its status and not read past the answer.
//
// Only regular files are read: a named pipe, a device or a socket is refused as soon as it is
// opened ("Error getting file contents: <path> is a named pipe, not a regular file"), without
// waiting for a writer.
//
// The path goes through resolve_abs_path: a path that leads outside the project root (through
// "..", an absolute path or a symbolic link) is answered "Error getting file contents: <path> is
// outside the project root". Every failure of the tool's own steps is answered as text (also a
// start or end that is not a whole number); only argument errors (a missing or non-text
// "filepath", an unknown argument) throw std::invalid_argument. Synchronous: the tool loop runs
// it on a worker thread. Reads nothing of the session but the project root, changes nothing.
#pragma once

#include <stop_token>
#include <string>

#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::tools {

std::string view_file(const json::Json& arguments, std::stop_token stop = {});

// The registry entry: a synchronous tool named "view_file".
Tool view_file_tool();

}  // namespace vilmep::ai::tools
