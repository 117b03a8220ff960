// The one rule for the size settings held in whole MiB (kept_size_mb, which bounds the kept
// copies, and confinement.overlay_memory_mb, which bounds what a command's writes take in memory):
// one number syntax for both, as JSON writes numbers, and the range of each. Any JSON number whose
// value is a whole number within the setting's range is taken, whichever form the file gives it
// (64, 64.0, 6.4e1); text ("4096"), a fraction, a boolean or a number out of range is not: the
// settings file's reader names it (config/setting_types.hpp) and the default is used.
//
//   if (std::optional<std::uint64_t> mb = mebibytes_value(value, kOverlayMemoryRange))
//     bytes = *mb << 20;
#pragma once

#include <cstdint>
#include <optional>

#include "base/json/json.hpp"

namespace vilmep {

struct MebibytesRange {
  std::uint64_t least = 0;
  std::uint64_t most = 0;
};

// kept_size_mb: from 1 MiB to 1 TiB.
inline constexpr MebibytesRange kKeptSizeRange{1, std::uint64_t{1} << 20};
// confinement.overlay_memory_mb: from 64 MiB to 1 PiB.
inline constexpr MebibytesRange kOverlayMemoryRange{64, std::uint64_t{1} << 30};

// The whole number of MiB `value` holds when it is a JSON number within `range`; none for
// anything else.
std::optional<std::uint64_t> mebibytes_value(const json::Json& value, MebibytesRange range);

}  // namespace vilmep
