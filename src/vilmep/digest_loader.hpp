// The stored file summaries of the code-base index as parsed records: the `data_json` object of
// each file in the `file_summaries` table, keyed by project-relative path.
//
//   json::Json records = co_await digest_loader(std::vector<std::string>{"src/a.py"});
//   if (records.contains("src/a.py")) ... records["src/a.py"]["summary"] ...
//
// Best effort: a missing index file (never created here), no paths, or a failure of the
// database gives an empty object (the failure logged); rows whose record is not a non-empty
// JSON object are left out (invalid JSON logged). Loop thread; the read has its own connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep {

// An object from path to record for the requested paths that have one (none: every row).
// Passes on only the state accessor's error before the session exists and cancellation.
aio::Awaitable<json::Json> digest_loader(
    std::optional<std::vector<std::string>> filepaths = std::nullopt);

}  // namespace vilmep
