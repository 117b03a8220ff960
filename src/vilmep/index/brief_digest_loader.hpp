// The one-line stored summaries of files, from the code-base index.
//
//   auto briefs = co_await brief_digest_loader(std::vector<std::string>{"src/a.py"});
//   briefs["src/a.py"]   // the stored short summary, exactly as stored ("" included)
//
// Answers an object from stored project path to short summary; a path without a row has no key.
// A missing index database reads as empty and creates nothing. Every other failure of the
// database reaches the caller. Each call opens and closes its own database object. Loop thread
// only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/aio/awaitable.hpp"
#include "base/json/json.hpp"

namespace vilmep {

aio::Awaitable<json::Json> brief_digest_loader(
    std::optional<std::vector<std::string>> filepaths = std::nullopt);

}  // namespace vilmep
