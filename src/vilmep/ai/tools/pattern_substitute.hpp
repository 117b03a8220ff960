// The `pattern_substitute` agent tool: replaces every match of a regular expression in a
// project file, with Python's `re.sub` reading of the pattern and the replacement template
// (base/text/py_regex.hpp).
//
//   pattern_substitute({{"filepath", "a.py"}, {"regex_pattern", R"(\bfoo\()"},
//                       {"replace_string", "bar("}})
//     == "Successfully performed 3 replacements in 'a.py'."
//
// The pattern and the template are checked only after the file has been read, and before the
// text is searched, so an invalid one is reported also when nothing would match. A pattern
// whose matching needs more backtracking than the engine's limits ends with the failure text.
// The checkpoint hooks, the contained path and the atomic rewrite are as for patch_file. Every
// outcome is answered as text; only an argument error is thrown. Blocking: worker thread.
#pragma once

#include <string>

#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep::ai::tools {

// Throws std::invalid_argument for an argument error.
std::string pattern_substitute(const json::Json& arguments);

// The registry entry: a synchronous tool named "pattern_substitute".
Tool pattern_substitute_tool();

}  // namespace vilmep::ai::tools
