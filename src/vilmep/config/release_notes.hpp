// RELEASE_NOTES: notes on this release's features, printed once in the welcome text.
#pragma once

#include <array>
#include <string_view>

namespace vilmep::config {

inline constexpr std::array<std::string_view, 5> RELEASE_NOTES{{
    "Multiple large paste operations supported in text inputs.",
    "/epic to decompose an epic into smaller goals.",
    "/load-goals to work on multiple goals defined in a file.",
    "Support for Gemini 3.8 Flash, GPT 6.1 and fast service tiers.",
    "MCP support for tools and resources.",
}};

}  // namespace vilmep::config
