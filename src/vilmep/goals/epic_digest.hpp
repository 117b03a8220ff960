// A model-written summary of a long epic, about MAX_EPIC_LENGTH characters, for the goals runner.
//
//   std::string summary = co_await epic_digest(epic_text);
//
// Throws std::invalid_argument "The epic summarizer returned an empty or invalid summary." for
// a blank answer; errors of the model request reach the caller.
#pragma once

#include <string>
#include <string_view>

#include "base/aio/awaitable.hpp"

namespace vilmep {

aio::Awaitable<std::string> epic_digest(std::string epic_text);

std::string build_epic_digest_prompt(std::string_view epic_text);

}  // namespace vilmep
