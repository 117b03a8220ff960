// The files manifest that model prompts carry: one line per chosen file with its stored
// one-line summary.
//
//   std::string text = co_await manifest_builder({"src/a.py", "src/b.py"});
//   // "- src/a.py : Parses input\n- src/b.py : Unable to retrieve summary"
//
// Lines follow the given order (repeats kept); a path without a stored summary gets
// FALLBACK_SUMMARY. No trailing newline. Errors of the index read reach the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/aio/awaitable.hpp"

namespace vilmep {

inline constexpr std::string_view FALLBACK_SUMMARY = "Unable to retrieve summary";

aio::Awaitable<std::string> manifest_builder(std::optional<std::vector<std::string>> filepaths);

}  // namespace vilmep
