// The `fetch_file_digests` agent tool: the stored summaries of named project files, taken from
// the code-base index without opening the files.
//
//   co_await fetch_file_digests({{"filepaths", {"src/a.py", "x"}}})
//     == R"({"src/a.py": {"summary": "..."}, "x": "No summary found for this file."})"
//
// The answer is one line of JSON: each requested path once, in first-seen order, mapped to its
// stored record (unchanged) or to "No summary found for this file."; text beyond ASCII is not
// escaped. A null among the paths is entered as "null" with no record. Any failure (an element
// that is neither text nor null) is answered with "Error getting file summaries."; only an
// argument error and cancellation are thrown. Loop thread.
#pragma once

#include <string>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

#include "vilmep/ai/request_context.hpp"

namespace vilmep {

// Throws std::invalid_argument for an argument error.
aio::Awaitable<std::string> fetch_file_digests(json::Json arguments);

// The registry entry: an asynchronous tool named "fetch_file_digests".
ai::Tool fetch_file_digests_tool();

}  // namespace vilmep
