// TIPS: short usage hints; the terminal application shows one, chosen at random, below the
// spinner whenever it has taken the input box away for work.
#pragma once

#include <array>
#include <string_view>

namespace vilmep::config {

extern const std::array<std::string_view, 45> TIPS;

}  // namespace vilmep::config
