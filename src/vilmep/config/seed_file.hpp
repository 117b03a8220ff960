// The shared step of config_seed and ignore_seed: create one file in the project root unless
// something already exists at its path.
#pragma once

#include <string_view>

namespace vilmep::config::internal {

// Writes `content` to <project root>/<name> when nothing (not even a dangling link) is there,
// then prints "\nCreated <path>" in green; a write failure is logged as a warning.
void seed_file(std::string_view name, std::string_view content);

}  // namespace vilmep::config::internal
