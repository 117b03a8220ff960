// The stored file summaries of the code-base index, as parsed records.
//
//   json::Json records = co_await digest_loader(std::vector<std::string>{"src/a.py"});
//   records["src/a.py"]["summary"] ...
//
// Answers an object from stored project path (exactly as stored: no normalisation) to the
// file's summary record, a non-empty JSON object; a path without a row or with an unusable
// record has no key. Reads only: a missing index gives an empty object and an info line, and
// any read failure an empty object and an error line. Each call opens and closes its own
// database object. Loop thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep {

// The most paths in one IN list.
inline constexpr std::size_t kDigestBatchSize = 100;

// Every stored record when `filepaths` is absent, else those of the listed paths (repeats
// read once).
aio::Awaitable<json::Json> digest_loader(
    std::optional<std::vector<std::string>> filepaths = std::nullopt);

// The record stored in one row's data_json: the object, or none for any other JSON value and
// (after an error line naming `rel_path`) for text that is not JSON.
std::optional<json::Json> parse_digest_data(std::string_view raw_json, std::string_view rel_path);

}  // namespace vilmep
